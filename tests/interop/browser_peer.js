// A standard WebRTC peer in Debian's Chromium (headless, driven by
// playwright-core) for the interop tests and the benchmark. Same lines as
// peer.js, plus:
//
//   node browser_peer.js answer|offer [--relay TURN_URL USER PASS]
//     In also: {"cmd":"open","label"} opens a channel, {"cmd":"closeChannel",
//     "label"} closes one. Out also: {"event":"datachannel"|"open"|"close",
//     "label"}. Every message received on any channel is echoed on it.
//
//   node browser_peer.js sink
//     Answers an offer and counts what arrives on its channels (no echo).
//     {"cmd":"expect","bytes"}: reports {"event":"received","bytes"} once that
//     many have come (and every second meanwhile). {"cmd":"blast","label",
//     "total","chunk"}: sends total bytes on that channel, as fast as its
//     buffer allows, then reports {"event":"sent"}.
//
//   node browser_peer.js bench TOTAL_BYTES CHUNK_BYTES
//     Two peer connections in one page move TOTAL_BYTES over one ordered,
//     reliable channel; prints {"seconds","mbps"}.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const CHROMIUM = '/usr/bin/chromium';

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

// Runs in the page.
function pageSide() {
  const channels = new Map();
  let pc = null;
  let echo = true;
  let received = 0;
  let expected = Infinity;
  const b64 = (buf) => {
    let s = '';
    const u = new Uint8Array(buf);
    for (let i = 0; i < u.length; i++) s += String.fromCharCode(u[i]);
    return btoa(s);
  };
  const wire = (ch) => {
    ch.binaryType = 'arraybuffer';
    channels.set(ch.label, ch);
    // The far end may send as soon as it has our open message, and Chromium
    // can hand such a message over before the channel's open event: its echo
    // waits for that event.
    let early = [];
    ch.onopen = () => {
      for (const d of early) ch.send(d);
      early = [];
      window.pvOut({ event: 'open', label: ch.label, id: ch.id });
    };
    ch.onclose = () => window.pvOut({ event: 'close', label: ch.label });
    ch.onmessage = (e) => {
      const binary = typeof e.data !== 'string';
      const size = binary ? e.data.byteLength : new TextEncoder().encode(e.data).length;
      received += size;
      if (!echo) {
        if (received >= expected) {
          expected = Infinity;
          window.pvOut({ event: 'received', bytes: received });
        }
        return;
      }
      window.pvOut({ event: 'message', label: ch.label, binary, size, state: ch.readyState,
        data: binary && size <= 4096 ? b64(e.data) : undefined });
      if (ch.readyState === 'open') ch.send(e.data);
      else if (ch.readyState === 'connecting') early.push(e.data);
    };
  };
  window.pvStart = async (mode, cfg) => {
    echo = mode !== 'sink';
    pc = new RTCPeerConnection(cfg);
    pc.onicecandidate = (e) => window.pvOut({ candidate: e.candidate ? e.candidate.toJSON() : null });
    pc.onconnectionstatechange = () => window.pvOut({ event: 'state', state: pc.connectionState });
    pc.ondatachannel = (e) => {
      wire(e.channel);
      window.pvOut({ event: 'datachannel', label: e.channel.label, id: e.channel.id });
    };
    if (mode === 'offer') {
      wire(pc.createDataChannel('file-transfer'));
      await pc.setLocalDescription(await pc.createOffer());
      window.pvOut({ sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
    }
    if (!echo) {
      let last = -1;
      setInterval(() => {
        if (received !== last) window.pvOut({ event: 'received', bytes: received });
        last = received;
      }, 1000);
    }
  };
  // Candidates may overtake the description they belong to: held until it is set.
  let held = [];
  const flush = async () => {
    const list = held;
    held = null;
    for (const c of list) await pc.addIceCandidate(c);
  };
  window.pvHandle = async (msg) => {
    try {
      if (msg.type === 'offer') {
        await pc.setRemoteDescription(msg);
        await flush();
        await pc.setLocalDescription(await pc.createAnswer());
        window.pvOut({ sdp: { type: 'answer', sdp: pc.localDescription.sdp } });
      } else if (msg.type === 'answer') {
        await pc.setRemoteDescription(msg);
        await flush();
      } else if ('candidate' in msg) {
        if (!msg.candidate || !msg.candidate.candidate) return;
        if (held) held.push(msg.candidate);
        else await pc.addIceCandidate(msg.candidate);
      } else if (msg.cmd === 'open') {
        wire(pc.createDataChannel(msg.label));
      } else if (msg.cmd === 'closeChannel') {
        const ch = channels.get(msg.label);
        if (ch) ch.close();
      } else if (msg.cmd === 'expect') {
        expected = msg.bytes;
        if (received >= expected) window.pvOut({ event: 'received', bytes: received });
      } else if (msg.cmd === 'blast') {
        const ch = channels.get(msg.label);
        const payload = new Uint8Array(msg.chunk).fill(0x5a);
        let sent = 0;
        ch.bufferedAmountLowThreshold = 1 << 20;
        await new Promise((resolve) => {
          const pump = () => {
            while (sent < msg.total && ch.bufferedAmount < 4 << 20) {
              ch.send(payload);
              sent += msg.chunk;
            }
            if (sent >= msg.total) resolve();
          };
          ch.onbufferedamountlow = pump;
          pump();
        });
        window.pvOut({ event: 'sent', bytes: sent });
      } else if (msg.cmd === 'close') {
        pc.close();
        window.pvOut({ event: 'closed' });
      }
    } catch (err) {
      window.pvOut({ event: 'error', message: String(err) });
    }
  };
  window.pvBench = async (total, chunk) => {
    const a = new RTCPeerConnection({ iceServers: [] });
    const b = new RTCPeerConnection({ iceServers: [] });
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const tx = a.createDataChannel('bench');
    let got = 0;
    const done = new Promise((resolve) => {
      b.ondatachannel = (e) => {
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = (m) => {
          got += m.data.byteLength;
          if (got >= total) resolve();
        };
      };
    });
    const opened = new Promise((resolve) => (tx.onopen = resolve));
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    await opened;
    const payload = new Uint8Array(chunk).fill(0x5a);
    const high = 4 << 20;
    tx.bufferedAmountLowThreshold = 1 << 20;
    const start = performance.now();
    let sent = 0;
    await new Promise((resolve) => {
      const pump = () => {
        while (sent < total && tx.bufferedAmount < high) {
          tx.send(payload);
          sent += chunk;
        }
        if (sent >= total) resolve();
      };
      tx.onbufferedamountlow = pump;
      pump();
    });
    await done;
    const seconds = (performance.now() - start) / 1000;
    a.close();
    b.close();
    return { seconds, mbps: total / seconds / 1e6 };
  };
}

async function main() {
  const args = process.argv.slice(2);
  const mode = args[0];
  if (!['answer', 'offer', 'sink', 'bench'].includes(mode)) {
    process.stderr.write('usage: node browser_peer.js answer|offer|sink [--relay URL USER PASS] | bench TOTAL CHUNK\n');
    process.exit(2);
  }
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pv-chromium-'));
  let context;
  const cleanup = async () => {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] || (await context.newPage());
    let finished;
    const closedOut = new Promise((r) => (finished = r));
    await page.exposeFunction('pvOut', (obj) => {
      out(obj);
      if (obj.event === 'closed') finished();
    });
    await page.setContent('<!doctype html><title>peer</title>');
    await page.evaluate(pageSide);
    if (mode === 'bench') {
      out(await page.evaluate(([t, c]) => window.pvBench(t, c), [Number(args[1]), Number(args[2])]));
      return;
    }
    await page.evaluate(([m, c]) => window.pvStart(m, c), [mode, config(args)]);
    const rl = readline.createInterface({ input: process.stdin });
    for await (const line of rl) {
      if (!line.trim()) continue;
      const msg = JSON.parse(line);
      await page.evaluate((m) => window.pvHandle(m), msg);
      if (msg.cmd === 'close') break;
    }
    // stdin closed or "close": let the page close its connection first.
    await page.evaluate(() => window.pvHandle({ cmd: 'close' })).catch(() => {});
    await Promise.race([closedOut, new Promise((r) => setTimeout(r, 1000))]);
  } catch (err) {
    out({ event: 'error', message: String(err) });
    process.exitCode = 1;
  } finally {
    await cleanup();
  }
}

main().then(() => process.exit(process.exitCode || 0));
