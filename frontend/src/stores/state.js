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
  });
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
