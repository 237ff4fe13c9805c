/*
 * Maps a phase name to its user text through a constant table, filling in the value where the text
 * has a place for it.
 */
#include "app/connection_phase_text.h"

#include <fmt/format.h>

#include <string_view>

namespace pelorvane::app {

namespace {

struct PhaseText {
  std::string_view phase;
  std::string_view text;  // "{}" takes the value
};

constexpr PhaseText kPhaseTexts[] = {
    {"pending", "等待传输开始"},
    {"attempt", "开始第 {} 次尝试"},
    {"retrying", "暂时未能连接，{} 秒后重试"},
    {"resuming", "传输暂时中断，{} 秒后重试"},
    {"network_probe", "正在检查连接条件"},
    {"candidate_check", "正在查找可用线路"},
    {"server_unavailable", "备用线路暂不可用，正在尝试其他线路"},
    {"direct_connect", "正在尝试连接对方"},
    {"shared_connect", "正在尝试其他可用线路"},
    {"server_connect", "正在尝试备用线路"},
    {"preparing_alternatives", "正在准备备用线路"},
    {"path_failed", "当前线路未连通，正在查找其他可用线路"},
    {"connected", "已连接，等待文件数据"},
    {"transferring", "已经开始传输文件"},
    {"verifying", "正在校验文件"},
    {"confirming", "等待对方确认接收"},
    {"saving", "正在保存文件"},
    {"save_blocked", "文件已收齐，保存受阻"},
    {"completed", "传输完成"},
    {"failed", "暂时无法传输，请稍后重试"},
    {"sender_terminated", "发送方终止"},
    {"receiver_terminated", "接收方终止"},
    {"ended", "该任务已结束或已切换"},
};

}  // namespace

std::string ConnectionProductText(std::string_view phase, int value) {
  for (const auto& p : kPhaseTexts) {
    if (p.phase != phase) continue;
    // Texts without a placeholder ignore the value, so callers may pass 0 for them.
    if (p.text.find("{}") == std::string_view::npos) return std::string(p.text);
    // fmt::runtime is needed because the text is chosen at run time, so the compiler cannot check
    // it. A table text may therefore hold no more than this one int argument: "attempt" with 3
    // gives "开始第 3 次尝试".
    return fmt::format(fmt::runtime(p.text), value);
  }
  return "等待传输开始";
}

}  // namespace pelorvane::app
