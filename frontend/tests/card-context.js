// The task part of the "app" context, made of the real stores, for page tests.
import { ref } from 'vue';
import { createConnectionRecord } from '../src/stores/connection.js';
import { createTaskStore } from '../src/stores/tasks.js';
import { createTaskDisplay } from '../src/stores/taskview.js';

export function taskContext(state, { now = ref(0), clock = () => now.value, showToast = () => {}, timers } = {}) {
  const tasks = createTaskStore(state, { showToast, clock });
  const connection = createConnectionRecord(state, { tasks, clock, timers });
  const probe = { status: null, now: 0 };
  const display = createTaskDisplay({
    state, now: () => now.value, lastDataAt: tasks.lastDataAt, record: () => connection.view.current, probe: () => probe,
  });
  return {
    tasks, connection, probe, now,
    context: {
      terminateTask: tasks.terminateTask, terminatingTaskId: tasks.terminatingTaskId,
      dismissTransferTask: tasks.dismissTransferTask, dismissingTaskKeys: tasks.dismissingTaskKeys,
      ...display, openConnectionDiagnostics: connection.open, connection, showToast,
    },
  };
}
