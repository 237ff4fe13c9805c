// The transfer task as the App's code names it; the record itself lives in
// the transfer library.
#pragma once

#include "transfer/task.h"

namespace pelorvane::app {

using transfer::TransferTask;
using online::OnlinePolicySession;
namespace task_status = transfer::task_status;

}  // namespace pelorvane::app
