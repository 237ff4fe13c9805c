// A standard WebRTC peer for the interop tests and the benchmark: libwebrtc,
// or werift (pure TypeScript) when started as werift_peer.js.
//
//   node peer.js answer|offer [--relay TURN_URL USER PASS] [--no-echo|--sink]
//     Speaks JSON lines on stdin/stdout. In: a description {"type","sdp"},
//     {"candidate": init|null}, {"cmd":"send","data":<base64>}, {"cmd":"close"}.
//     Out: {"sdp": description}, {"candidate": init|null},
//     {"event":"open"|"message"|"close"|"state"|"datachannel", "label", ...};
//     {"cmd":"open","label"} opens another channel, {"cmd":"closeChannel",
//     "label"} closes one. Every message received is echoed back on the same
//     channel, unless --no-echo: then nothing is echoed and every message
//     event carries its data; --sink: nothing is echoed and only messages up
//     to 4 KiB carry their data. "offer" opens the "file-transfer" channel. {"cmd":"digest","label"}
//     answers {"event":"digest","label","bytes","sha256"} of everything the
//     channel received; {"cmd":"stream","label","bytes","chunk"} sends that
//     many bytes of a counting pattern and then answers {"event":"streamed",
//     "label","bytes","sha256"}.
//
//   node peer.js bench TOTAL_BYTES CHUNK_BYTES
//     Two libwebrtc peers in this process move TOTAL_BYTES over one ordered,
//     reliable channel; prints {"seconds","mbps","maxRssKiB","cpuSeconds"}.
'use strict';

const werift = process.env.PV_PEER_IMPL === 'werift';
const { RTCPeerConnection } = werift ? require('werift') : require('@roamhq/wrtc');
const crypto = require('crypto');
const readline = require('readline');

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function config(args) {
  const i = args.indexOf('--relay');
  if (i < 0) return { iceServers: [] };
  return {
    iceServers: [{ urls: [args[i + 1]], username: args[i + 2], credential: args[i + 3] }],
    iceTransportPolicy: 'relay',
  };
}

const channels = new Map();
const received = new Map();  // label -> {bytes, hash}
const sink = process.argv.includes('--sink');  // no echo, and message events without their data
const echo = !process.argv.includes('--no-echo') && !sink;

// Sends `total` bytes (byte i is i mod 251) in `chunk`-byte messages, keeping
// the channel's queue short.
function stream(channel, total, chunk) {
  const hash = crypto.createHash('sha256');
  let sent = 0;
  const pump = () => {
    while (sent < total && channel.readyState === 'open' && channel.bufferedAmount < (1 << 20)) {
      const n = Math.min(chunk, total - sent);
      const b = Buffer.allocUnsafe(n);
      for (let i = 0; i < n; i++) b[i] = (sent + i) % 251;
      hash.update(b);
      channel.send(b);
      sent += n;
    }
    if (sent >= total) return out({ event: 'streamed', label: channel.label, bytes: sent, sha256: hash.digest('hex') });
    if (channel.readyState !== 'open') return out({ event: 'error', message: 'stream: channel ' + channel.readyState });
    setTimeout(pump, 1);
  };
  pump();
}

function wire(channel) {
  channels.set(channel.label, channel);
  channel.binaryType = 'arraybuffer';
  // A message that comes before the open event (the far end may send once it
  // has our open message) is echoed when the channel opens.
  let early = [];
  channel.onopen = () => {
    for (const d of early) channel.send(d);
    early = [];
    out({ event: 'open', label: channel.label, id: channel.id });
  };
  channel.onclose = () => out({ event: 'close', label: channel.label });
  // A channel the far end opened may be open when it arrives.
  if (channel.readyState === 'open') setImmediate(() => out({ event: 'open', label: channel.label, id: channel.id }));
  channel.onmessage = (e) => {
    const binary = typeof e.data !== 'string';
    const buf = binary ? Buffer.from(e.data) : Buffer.from(e.data, 'utf8');
    let r = received.get(channel.label);
    if (!r) received.set(channel.label, (r = { bytes: 0, hash: crypto.createHash('sha256') }));
    r.bytes += buf.length;
    r.hash.update(buf);
    out({ event: 'message', label: channel.label, binary, size: buf.length,
      data: (!echo && !sink) || buf.length <= 4096 ? buf.toString('base64') : undefined });
    if (!echo) return;
    if (channel.readyState === 'open') channel.send(e.data);
    else if (channel.readyState === 'connecting') early.push(e.data);
  };
}

async function signalling(mode, args) {
  const pc = new RTCPeerConnection(config(args));
  let channel = null;
  pc.onicecandidate = (e) => out({ candidate: e.candidate ? e.candidate.toJSON() : null });
  pc.onconnectionstatechange = () => out({ event: 'state', state: pc.connectionState });
  pc.ondatachannel = (e) => {
    channel = e.channel;
    wire(channel);
    out({ event: 'datachannel', label: channel.label, id: channel.id });
  };
  if (mode === 'offer') {
    channel = pc.createDataChannel('file-transfer');
    wire(channel);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    out({ sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
  }
  // Candidates may overtake the description they belong to: hold them until it is set.
  let held = [];
  const flush = async () => {
    const list = held;
    held = null;
    // This binding loses candidates added at once after the description: give it a moment.
    await new Promise((r) => setTimeout(r, 100));
    for (const c of list) await pc.addIceCandidate(c);
  };
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    if (!line.trim()) continue;
    const msg = JSON.parse(line);
    try {
      if (msg.type === 'offer') {
        await pc.setRemoteDescription(msg);
        await flush();
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        out({ sdp: { type: 'answer', sdp: pc.localDescription.sdp } });
      } else if (msg.type === 'answer') {
        await pc.setRemoteDescription(msg);
        await flush();
      } else if ('candidate' in msg) {
        if (!msg.candidate || !msg.candidate.candidate) continue;
        if (held) held.push(msg.candidate);
        else await pc.addIceCandidate(msg.candidate);
      } else if (msg.cmd === 'send') {
        channel.send(Buffer.from(msg.data, 'base64'));
      } else if (msg.cmd === 'open') {
        wire(pc.createDataChannel(msg.label));
      } else if (msg.cmd === 'digest') {
        const r = received.get(msg.label) || { bytes: 0, hash: crypto.createHash('sha256') };
        out({ event: 'digest', label: msg.label, bytes: r.bytes, sha256: r.hash.copy().digest('hex') });
      } else if (msg.cmd === 'stream') {
        stream(channels.get(msg.label), msg.bytes, msg.chunk);
      } else if (msg.cmd === 'closeChannel') {
        const ch = channels.get(msg.label);
        if (ch) ch.close();
      } else if (msg.cmd === 'close') {
        break;
      }
    } catch (err) {
      out({ event: 'error', message: String(err) });
    }
  }
  for (const ch of channels.values()) ch.close();
  pc.close();
  out({ event: 'closed' });
  setTimeout(() => process.exit(0), 100);
}

async function bench(total, chunk) {
  const a = new RTCPeerConnection({ iceServers: [] });
  const b = new RTCPeerConnection({ iceServers: [] });
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const tx = a.createDataChannel('bench');
  tx.binaryType = 'arraybuffer';
  let received = 0;
  let start = 0;
  const done = new Promise((resolve) => {
    b.ondatachannel = (e) => {
      const rx = e.channel;
      rx.binaryType = 'arraybuffer';
      rx.onmessage = (m) => {
        received += m.data.byteLength;
        if (received >= total) resolve();
      };
    };
  });
  const opened = new Promise((resolve) => (tx.onopen = resolve));
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  await opened;
  const payload = Buffer.alloc(chunk, 0x5a);
  const high = Number(process.env.PV_BENCH_HIGH || 4 << 20);
  let sent = 0;
  start = process.hrtime.bigint();
  const cpu0 = process.cpuUsage();
  // The low-water event is unreliable in this binding: poll the buffered amount.
  await new Promise((resolve) => {
    const pump = () => {
      while (sent < total && tx.bufferedAmount < high) {
        tx.send(payload);
        sent += chunk;
      }
      if (sent >= total) return resolve();
      setImmediate(pump);
    };
    pump();
  });
  await done;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  out({ seconds, mbps: total / seconds / 1e6, maxRssKiB: process.resourceUsage().maxRSS, cpuSeconds: (cpu.user + cpu.system) / 1e6 });
  a.close();
  b.close();
  setTimeout(() => process.exit(0), 100);
}

const args = process.argv.slice(2);
if (args[0] === 'bench') {
  bench(Number(args[1]), Number(args[2])).catch((e) => {
    out({ event: 'error', message: String(e) });
    process.exit(1);
  });
} else if (args[0] === 'offer' || args[0] === 'answer') {
  signalling(args[0], args).catch((e) => {
    out({ event: 'error', message: String(e) });
    process.exit(1);
  });
} else {
  process.stderr.write('usage: node peer.js answer|offer [--relay URL USER PASS] | bench TOTAL CHUNK\n');
  process.exit(2);
}
