// The shared application state every page reads under the injection key "app".
import { reactive } from 'vue';

export function relayContributionDefaults() {
  return {
    canRelay: false,
    shareBandwidth: false,
    maxSlots: 2,
    alwaysRelay: false,
    windowStart: '00:00',
    windowEnd: '23:59',
    idleBandwidthMbps: 20,
    activeBandwidthMbps: 10,
  };
}

export function createAppState() {
  return reactive({
    groupKey: '',
    roomReconnecting: false,
    roomRejoinRefused: false,
    joined: false,
    offers: [],
    activeTask: null,
    terminatedTasks: [],
    // locallyRemovedTaskIds appears on first use
    members: [],
    departedMembers: [], // members seen leaving and not back since: their offers cannot be fetched
    currentClientId: '',
    deviceProfile: null,
    showMembers: false,
    progress: 0,
    speed: '0 KB/s',
    slowWarning: '',
    storagePath: '',
    version: '',
    showFeedback: false,
    feedbackFocusContact: false,
    showAbout: false,
    showUsageAgreement: false,
    showLogin: false,
    showUnfinished: false,
    showRelaySettings: false,
    notices: [],
    acceptUsageAgreement: true,
    preparingDots: 1,
    unfinishedTasks: [],
    serviceComponent: null,
    relayContribution: relayContributionDefaults(),
    backendLost: false, // the page's client has ended or cannot be reached
  });
}

// At most this many departed members are remembered (the oldest go first).
const MAX_DEPARTED = 256;

// A new member list: who dropped out of it has left, who is in it is back.
export function setMembers(state, list) {
  const next = Array.isArray(list) ? list.filter((m) => typeof m === 'string') : [];
  const left = state.members.filter((m) => !next.includes(m));
  const departed = state.departedMembers.filter((m) => !next.includes(m) && !left.includes(m)).concat(left);
  state.departedMembers = departed.slice(-MAX_DEPARTED);
  state.members = next;
}

// Merges a relay settings answer: only known keys with the default's type.
export function mergeRelayContribution(state, answer) {
  if (!answer || typeof answer !== 'object') return;
  const cur = state.relayContribution;
  // by the default's type: a field the dialog left holding a text takes the number
  for (const [k, d] of Object.entries(relayContributionDefaults())) {
    if (typeof answer[k] === typeof d) cur[k] = answer[k];
  }
}
