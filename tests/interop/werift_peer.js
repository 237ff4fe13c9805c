// The peer of peer.js on werift (WebRTC in pure TypeScript) in place of libwebrtc.
'use strict';

process.env.PV_PEER_IMPL = 'werift';
require('./peer.js');
