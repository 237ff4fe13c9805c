// Files the client reads back from disk, where anything may have been
// written: conf.ini, the versions manifest and the telemetry session record.
// No input crashes; what is accepted writes out and reads back to the same
// file text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/signal_payloads.h"
#include "config/conf_ini.h"
#include "core/installroot/manifest.h"
#include "fuzz_check.h"
#include "telemetry/telemetry.h"

using namespace pelorvane;

namespace {

config::DesktopSettings load(std::string_view text) {
  return config::FinishLoadedSettings(config::ApplyConfIniText(text, {}, common::NormalizeDeviceName));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (in.size() <= config::kMaxConfIniBytes) {
    auto text = config::FormatConfIni(load(in));
    if (text) {
      auto again = config::FormatConfIni(load(*text));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *text);
    }
  }

  if (auto m = core::installroot::ParseManifest(in)) {
    std::string text = core::installroot::EncodeManifest(*m);
    auto back = core::installroot::ParseManifest(text);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(core::installroot::EncodeManifest(*back) == text);
    // The launcher's form (null for no versions) reads back the same.
    std::string nullForm = core::installroot::EncodeManifest(*m, core::installroot::EmptyVersions::Null);
    auto backNull = core::installroot::ParseManifest(nullForm);
    FUZZ_CHECK(backNull.has_value());
    FUZZ_CHECK(core::installroot::EncodeManifest(*backNull) == text);
    auto pruned = *back;
    (void)pruned.PruneOldVersions(2);
  }

  if (auto s = telemetry::DecodeSession(in)) {
    auto back = telemetry::DecodeSession(telemetry::EncodeSession(*s));
    FUZZ_CHECK(back && back->session_id == s->session_id && back->start_time == s->start_time &&
               back->last_active == s->last_active);
    if (auto seconds = telemetry::RecoveredSessionSeconds(*s)) FUZZ_CHECK(*seconds > 10);
  }
  return 0;
}
