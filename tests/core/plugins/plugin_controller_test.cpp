/*
 * Drives a plugin controller through its fixture: catalogs go in with Apply, local choices with
 * SetEnabled, Stop and Resume, and downloads are asked for with PrepareForDemand. Results are read
 * from the returned status, the manager's snapshots (compared as "state/stage") and the saved
 * state file. In on-demand mode a plugin that needs a download stays "pending/on-demand" until it
 * is asked for; in background mode Apply itself leads to preparation, so a test has to wait after
 * it before looking at a state. The last test fetches catalogs over HTTP and needs no controller.
 */
#include <gtest/gtest.h>

#include "core/plugins/plugin_controller_fixture.h"

namespace pelorvane::core::testing {
namespace {

using pelorvane::testing::Eventually;

// The numbers matter to the cases below: a last_stop of 8 is above revision 7 and gets the file
// refused, one of 5 does not.
const std::string kSaved7 =
    R"({"schema_version":2,"revision":7,"plugins":[{"id":"pv-test","enabled":false,"stop_revision":5}]})";

class Controller : public ControllerFixture {};

// An unset want means the file is accepted. A catalog and stop history saved for another server
// are then dropped, while the local choices survive.
TEST_F(Controller, SavedStateAtConstruction) {
  struct Case {
    const char* name;
    std::string text;
    Error want;
  };
  // Stop history needs a catalog beside it and may not exceed that catalog's revision, so a lone
  // last_stop of 1 fails with the same error as 8 against revision 7. The last case fails on its
  // ID, which holds capitals and a space.
  const std::vector<Case> cases = {
      {"another server",
       R"({"server":"https://other.example.test","catalog":)" + kSaved7 +
           R"(,"local_enabled":{"etcat":false},"last_stop":{"pv-test":5}})",
       {}},
      {"stop history without catalog", R"({"server":"https://pv.example.test","last_stop":{"pv-test":1}})",
       ErrPluginStateStopHistory},
      {"stop history above the revision",
       R"({"server":"https://pv.example.test","catalog":)" + kSaved7 + R"(,"last_stop":{"pv-test":8}})",
       ErrPluginStateStopHistory},
      {"damaged", R"({"server":"https://pv.exa)", ErrPluginStateInvalid},
      {"bad preference", R"({"local_enabled":{"Etc Cat":true}})", ErrPluginStatePreferenceInvalid},
  };
  // The file must be in place before make(), which reads it and reports a bad one itself, before
  // any Start.
  for (const auto& c : cases) {
    writeState(c.text);
    auto ctl = make();
    if (c.want) {
      ASSERT_FALSE(ctl) << c.name;
      EXPECT_EQ(errorText(ctl.error()), errorText(c.want)) << c.name;
      EXPECT_EQ(readState(), c.text) << c.name << ": a refused file stays as it was";
      continue;
    }
    ASSERT_TRUE(ctl) << c.name << ": " << errorText(ctl.error());
    (*ctl)->Start(Context::Background());
    // The other server's catalog is not applied: nothing reconciled.
    EXPECT_FALSE(snapshot("pv-test")) << c.name;
    // etcat is known without a catalog, so the saved false can be seen on it directly after Start.
    EXPECT_TRUE(snapshot("etcat")->LocalDisabled) << c.name;
    // A local choice keeps its place; the first save drops the rest.
    ASSERT_TRUE((*ctl)->SetEnabled(Context::Background(), "tailcat", true));
    // Comparing the whole text also proves what is gone: the old catalog and the pv-test stop
    // entry. The server field now names this controller's own server.
    EXPECT_EQ(readState(), R"({"server":"https://pv.example.test","local_enabled":{"etcat":false,"tailcat":true},)"
                           R"("last_stop":{}})")
        << c.name;
  }
  writeState("{}");
  // create_symlink throws if the name is taken, so the file goes first. Nothing here creates
  // elsewhere.json: following the link would look like having no state file, which is accepted, so
  // the error has to come from the link itself.
  fs::remove(statePath());
  fs::create_symlink(dir / "plugins" / "elsewhere.json", statePath());
  auto linked = make();
  ASSERT_FALSE(linked);
  EXPECT_EQ(errorText(linked.error()), errorText(ErrPluginStateUnsafe));
}

// Runs in background mode, where Apply alone brings pv-test to ready without a demand.
TEST_F(Controller, CatalogRevisions) {
  start(false);
  const auto cat = catalog(3, {policy("pv-test")});
  ASSERT_TRUE(controller->Apply(Context::Background(), cat));
  ASSERT_TRUE(controller->WaitForPreparation(Context::Background()));
  EXPECT_EQ(stateOf("pv-test"), "ready/integrity");
  EXPECT_EQ(downloadsOf("pv-test"), 1);
  // Number of program checks so far. If the second Apply raises it, an identical catalog was
  // reconciled again instead of being recognised.
  const int checked = checks;

  // The same catalog again: nothing to do.
  ASSERT_TRUE(controller->Apply(Context::Background(), cat));
  ASSERT_TRUE(controller->WaitForPreparation(Context::Background()));
  EXPECT_EQ(checks, checked);

  struct Case {
    const char* name;
    TransportPluginCatalog catalog;
    Error want;
  };
  // With revision 3 held, another 3 with different content conflicts and a 2 is stale. The 4 is
  // new enough but carries a bad plugin ID, so a higher number does not get around validation.
  auto changed = cat;
  changed.plugins[0].enabled = false;
  const std::vector<Case> cases = {
      {"same revision, one flag changed", changed, ErrPluginCatalogConflict},
      {"lower revision", catalog(2, {policy("pv-test")}), ErrPluginCatalogStale},
      {"invalid", catalog(4, {policy("Bad ID")}), common::ErrPluginPolicyInvalid},
  };
  // One copy serves all rounds, because a refused catalog may change neither the file nor the
  // plugin's state.
  const std::string saved = readState();
  for (const auto& c : cases) {
    auto st = controller->Apply(Context::Background(), c.catalog);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(errorText(st.error()), errorText(c.want)) << c.name;
    EXPECT_EQ(readState(), saved) << c.name;
    EXPECT_EQ(stateOf("pv-test"), "ready/integrity") << c.name;
  }

  // Re-applied after the program check refused the plugin: reconciled again.
  {
    // The braces release mu before the controller is called again, so the lock is not held while
    // it works.
    std::lock_guard lk(mu);
    refused.insert("pv-test");
  }
  // pv-test was enabled already, yet the call reconciles it and runs the check again, this time
  // with the refusal in force.
  ASSERT_TRUE(controller->SetEnabled(Context::Background(), "pv-test", true));
  ASSERT_TRUE(controller->WaitForPreparation(Context::Background()));
  EXPECT_EQ(stateOf("pv-test"), "rejected/integrity");
  {
    std::lock_guard lk(mu);
    refused.clear();
  }
  // The same catalog that was a no-op while pv-test was ready now has work to do, because the
  // plugin stands rejected.
  ASSERT_TRUE(controller->Apply(Context::Background(), cat));
  ASSERT_TRUE(controller->WaitForPreparation(Context::Background()));
  EXPECT_EQ(stateOf("pv-test"), "ready/integrity");
  EXPECT_EQ(downloadsOf("pv-test"), 1) << "the package in place is reused";
}

// A stop revision works once. Stop 5 stops the plugin and Resume lifts it; revision 6 still
// carries stop 5, which is already in the history, so the plugin keeps running; revision 7 raises
// the stop to 6 and stops it again.
TEST_F(Controller, StopRevisionsAreCarriedOutOnce) {
  start();
  struct Step {
    uint64_t revision, stop;
    bool resumeAfter;
    std::string want;
  };
  const std::vector<Step> steps = {
      {5, 5, true, "stopped/configuration"},
      {6, 5, false, "pending/on-demand"},
      {7, 6, false, "stopped/configuration"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(controller->Apply(Context::Background(), catalog(s.revision, {policy("pv-test", true, s.stop)})));
    EXPECT_EQ(stateOf("pv-test"), s.want) << s.revision;
    // The closing brace in the searched text ends the number, so 5 cannot match 50, and shows that
    // pv-test is the only entry.
    EXPECT_NE(readState().find("\"last_stop\":{\"pv-test\":" + std::to_string(s.stop) + "}"), std::string::npos)
        << readState();
    if (s.resumeAfter) {
      ASSERT_TRUE(controller->Resume(Context::Background(), "pv-test"));
      EXPECT_EQ(stateOf("pv-test"), "pending/on-demand");
    }
  }
}

// A catalog that cannot be saved must not take effect, and the plugins are rejected rather than
// left running on settings that a restart would not find.
TEST_F(Controller, FailingSaveFailsClosed) {
  start();
  const auto first = catalog(3, {policy("pv-test")});
  ASSERT_TRUE(controller->Apply(Context::Background(), first));
  const std::string saved = readState();

  failSaves = true;
  auto st = controller->Apply(Context::Background(), catalog(4, {policy("pv-test"), policy("pv-other")}));
  ASSERT_FALSE(st);
  EXPECT_EQ(errorText(st.error()), errorText(ErrPluginStateNotSaved));
  EXPECT_EQ(controller->LastError(), "transport plugin configuration cannot be saved");
  EXPECT_EQ(readState(), saved);
  // Covers each plugin the manager lists, not just those named in the failed catalog.
  for (const auto& snap : manager->Snapshots()) {
    EXPECT_EQ(snap.State, "rejected") << snap.ID;
    EXPECT_EQ(snap.Stage, "configuration") << snap.ID;
    EXPECT_EQ(snap.Error, "transport plugin configuration cannot be saved") << snap.ID;
  }
  // A failed save in SetEnabled puts the previous choice back.
  EXPECT_FALSE(controller->SetEnabled(Context::Background(), "pv-test", false));

  failSaves = false;
  // The previous catalog is still the one held: its revision is not stale.
  ASSERT_TRUE(controller->Apply(Context::Background(), catalog(4, {policy("pv-test")})));
  // The accepted revision 4 differs in content from the one that failed to save. Had the failed
  // one been kept, this Apply would have ended in a conflict.
  EXPECT_EQ(controller->LastError(), "");
  EXPECT_EQ(stateOf("pv-test"), "pending/on-demand");
  // Together with the pending state above, this shows that the refused "false" is left neither in
  // memory nor in the file.
  EXPECT_EQ(readState().find("\"local_enabled\":{\"pv-test\""), std::string::npos) << readState();
}

// Follows the local calls through a controller's life: before a catalog, with one, and after
// Close. With no work begun, waiting succeeds at once. The ID's syntax and its existence give
// separate errors.
TEST_F(Controller, SetEnabledStopAndWait) {
  start();
  EXPECT_EQ(statusText(controller->WaitForPreparation(Context::Background())), "");
  EXPECT_EQ(statusText(controller->SetEnabled(Context::Background(), "Bad ID", true)), "invalid transport plugin ID");
  EXPECT_EQ(statusText(controller->SetEnabled(Context::Background(), "pv-none", true)), "unknown transport plugin");

  // Without a catalog a stop changes only the manager's record.
  ASSERT_TRUE(controller->Stop("etcat"));
  EXPECT_TRUE(manager->IsStopped("etcat"));
  EXPECT_FALSE(fs::exists(statePath()));

  ASSERT_TRUE(controller->Apply(Context::Background(), catalog(1, {policy("pv-test")})));
  EXPECT_EQ(stateOf("pv-test"), "pending/on-demand");
  // The catalog still enables pv-test here, so the local choice alone disables it, and it is
  // written to the file at once.
  ASSERT_TRUE(controller->SetEnabled(Context::Background(), "pv-test", false));
  EXPECT_EQ(stateOf("pv-test"), "disabled/configuration");
  EXPECT_NE(readState().find("\"local_enabled\":{\"pv-test\":false}"), std::string::npos);
  ASSERT_TRUE(controller->SetEnabled(Context::Background(), "pv-test", true));
  EXPECT_EQ(stateOf("pv-test"), "pending/on-demand");
  ASSERT_TRUE(controller->Stop("pv-test"));
  EXPECT_EQ(stateOf("pv-test"), "stopped/configuration");

  controller->Close();
  EXPECT_EQ(statusText(controller->WaitForPreparation(Context::Background())), "transport plugin controller closed");
  // Revision 2 is above the 1 held, so only the closed controller can be the reason for the
  // refusal.
  EXPECT_EQ(statusText(controller->Apply(Context::Background(), catalog(2, {}))), "transport plugin controller closed");
  EXPECT_EQ(statusText(controller->PrepareForDemand(Context::Background(), {"pv-test"})),
            "transport plugin controller closed");
}

// A saved catalog does not bind the server's numbering: the first Apply of a run may go below the
// saved revision. Otherwise a file at the highest revision would block each later catalog.
TEST_F(Controller, ServerCatalogReplacesASavedOneAtAnyRevision) {
  const uint64_t top = common::kMaxTransportPluginCatalogRevision;
  const std::string top_s = std::to_string(top);
  // Both the stop revision and the history sit at the top value, the largest a catalog may have.
  writeState(R"({"server":"https://pv.example.test","catalog":{"schema_version":2,"revision":)" + top_s +
             R"(,"plugins":[{"id":"pv-test","enabled":false,"stop_revision":)" + top_s +
             R"(}]},"local_enabled":{},"last_stop":{"pv-test":)" + top_s + "}}");
  start();
  ASSERT_TRUE(controller->Apply(Context::Background(), catalog(3, {policy("pv-test", true, 2)})));
  // The history is cut from the top value to the new revision 3. The catalog's stop 2 is not above
  // 3, so it counts as carried out.
  EXPECT_EQ(stateOf("pv-test"), "pending/on-demand") << "the lowered history stops nothing";
  // The trailing comma ends the number, so 3 cannot match 30.
  EXPECT_NE(readState().find("\"revision\":3,"), std::string::npos) << readState();
  EXPECT_NE(readState().find("\"last_stop\":{\"pv-test\":3}"), std::string::npos) << readState();
  // Within the run the usual rules hold again.
  EXPECT_EQ(statusText(controller->Apply(Context::Background(), catalog(2, {policy("pv-test")}))),
            "stale transport plugin catalog");
  // The file just written has to pass the loader's own rule. A history left at the top value would
  // exceed revision 3 and make this construction fail; 3 against 3 is allowed.
  controller.reset();
  auto again = make();
  ASSERT_TRUE(again) << errorText(again.error());
}

// Demands are checked against the catalog, so one made before the first Apply is an error rather
// than an empty success.
TEST_F(Controller, DemandCases) {
  start();
  EXPECT_EQ(statusText(controller->PrepareForDemand(Context::Background(), {"pv-test"})),
            "transport plugin metadata has not been synchronized");
  ASSERT_TRUE(controller->Apply(Context::Background(),
                                catalog(2, {policy("pv-test"), policy("pv-off", false)})));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string want;
  };
  // One bad ID fails the whole call before any download starts: pv-test comes first and is valid
  // in the second case, yet its count stays 0. A plugin the catalog disables is no error; there is
  // just nothing to prepare.
  const std::vector<Case> cases = {
      {"unknown among valid ones", {"pv-off", "pv-none"}, "unknown transport plugin demand"},
      {"bad syntax", {"pv-test", "Bad ID"}, "invalid transport plugin demand"},
      {"disabled by the catalog", {"pv-off"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusText(controller->PrepareForDemand(Context::Background(), c.ids)), c.want) << c.name;
    EXPECT_EQ(downloadsOf("pv-test"), 0) << c.name;
  }
  ASSERT_TRUE(controller->PrepareForDemand(Context::Background(), {"pv-test"}));
  EXPECT_EQ(stateOf("pv-test"), "ready/integrity");
  EXPECT_EQ(downloadsOf("pv-test"), 1);
}

// Shows two limits at once: demands for the same plugin share one download, and no more than two
// downloads run together.
TEST_F(Controller, TwoDemandsDownloadOnceAndAThirdPluginWaitsForASlot) {
  start();
  ASSERT_TRUE(controller->Apply(Context::Background(), catalog(2, {policy("pv-a"), policy("pv-b"), policy("pv-c")})));
  hold("pv-a");
  hold("pv-b");
  hold("pv-c");
  // Sized before the threads start, and each thread writes its own element, so no lock is needed
  // as long as the results are read after the joins.
  std::vector<Status> results(3);
  std::thread first([&] { results[0] = controller->PrepareForDemand(Context::Background(), {"pv-a"}); });
  std::thread second([&] { results[1] = controller->PrepareForDemand(Context::Background(), {"pv-a"}); });
  ASSERT_TRUE(waitInflight(1));
  // pv-a holds one slot; of pv-b and pv-c one gets the other, one waits.
  std::thread all([&] { results[2] = controller->PrepareForDemand(Context::Background()); });
  ASSERT_TRUE(waitInflight(2));
  letGo("pv-a");
  // The sum reaches 3 while pv-b and pv-c are still held, so a download counts from its start. The
  // third can start only after pv-a gives up its slot.
  ASSERT_TRUE(Eventually([&] { return downloadsOf("pv-a") + downloadsOf("pv-b") + downloadsOf("pv-c") == 3; }));
  letGo("pv-b");
  letGo("pv-c");
  first.join();
  second.join();
  all.join();
  for (const auto& r : results) EXPECT_EQ(statusText(r), "");
  EXPECT_EQ(downloadsOf("pv-a"), 1);
  EXPECT_EQ(maxInflight, 2);
  for (const char* id : {"pv-a", "pv-b", "pv-c"}) EXPECT_EQ(stateOf(id), "ready/integrity") << id;
}

// Each Apply of a newer revision ends the work begun for the older one, even when the plugin's
// policy is otherwise the same.
TEST_F(Controller, NewerCatalogCancelsADownload) {
  start();
  ASSERT_TRUE(controller->Apply(Context::Background(), catalog(2, {policy("pv-test")})));
  hold("pv-test");
  Status result;
  std::thread demand([&] { result = controller->PrepareForDemand(Context::Background(), {"pv-test"}); });
  ASSERT_TRUE(waitInflight(1));
  ASSERT_TRUE(controller->Apply(Context::Background(), catalog(3, {policy("pv-test")})));
  // The download is never let go, so this join returns only because the new catalog cancelled it.
  demand.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), ErrCanceled)) << errorText(result.error());
  EXPECT_EQ(stateOf("pv-test"), "pending/on-demand");
  EXPECT_EQ(snapshot("pv-test")->AppliedRevision, 3u);
}

// After 200 quick catalogs only the newest may count. Both modes are run, each with its own
// manager and controller.
TEST_F(Controller, AFloodOfCatalogsLeavesOneEpochBehind) {
  for (bool demand : {true, false}) {
    newManager();
    auto c = make(demand);
    ASSERT_TRUE(c);
    controller = std::move(*c);
    controller->Start(Context::Background());
    uint64_t revision = 0;
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(controller->Apply(Context::Background(), catalog(++revision, {policy("pv-test")}))) << i;
    ASSERT_TRUE(controller->WaitForPreparation(Context::Background()));
    ASSERT_TRUE(controller->PrepareForDemand(Context::Background(), {"pv-test"}));
    EXPECT_EQ(stateOf("pv-test"), "ready/integrity") << demand;
    EXPECT_EQ(snapshot("pv-test")->AppliedRevision, revision) << demand;
    // On demand, nothing is fetched until the single demand at the end, hence at most 1. In the
    // background each of the 200 catalogs may start a download before the next one cancels it.
    EXPECT_LE(downloadsOf("pv-test"), demand ? 1 : 200) << demand;
    // The controller goes before the manager it works on is closed.
    controller.reset();
    (void)manager->Close();
  }
}

// A refused release affects neither the rest of the catalog nor the plugin's own relays, and a
// built-in transport needs no download.
TEST_F(Controller, BuiltinOnlyAndRefusedReleaseWithValidRelays) {
  manager->EnableBuiltinTailcat();
  start();
  auto etcat = policy("etcat");
  etcat.release->version = "v9.9.9";  // the signature no longer matches
  etcat.release->runtime = "etcat-cli-v1";
  etcat.relays = {relayPolicy("node-1", cert)};
  TransportPluginPolicy tailcat{"tailcat", true};
  tailcat.relays = {relayPolicy("node-2", cert)};
  // Apply succeeds although etcat's release is refused: the refusal shows in that plugin's
  // snapshot, not in the returned status.
  ASSERT_TRUE(controller->Apply(Context::Background(), catalog(2, {etcat, tailcat})));
  auto snap = snapshot("etcat");
  EXPECT_EQ(snap->State + "/" + snap->Stage, "rejected/configuration");
  EXPECT_EQ(snap->Error, "transport plugin metadata is unavailable or untrusted");
  ASSERT_EQ(manager->Config("etcat")->Relays.size(), 1u);
  // tailcat is ready in on-demand mode without a demand, as it has no package to fetch.
  EXPECT_EQ(stateOf("tailcat"), "ready/integrity");
  EXPECT_EQ(statusText(controller->PrepareForDemand(Context::Background(), {"tailcat"})), "");

  // From here on etcat cannot be had. Naming it is an error, while a demand without IDs passes
  // over it and succeeds.
  manager->EnableBuiltinOnly();
  EXPECT_EQ(statusText(controller->PrepareForDemand(Context::Background(), {"etcat"})),
            "external transport components are unavailable on this platform");
  EXPECT_EQ(statusText(controller->PrepareForDemand(Context::Background())), "");
  EXPECT_EQ(downloadsOf("etcat"), 0);
}

TEST_F(Controller, DemandWithoutOnDemandLoadingWaitsForTheBackground) {
  auto c = make(false);
  ASSERT_TRUE(c);
  controller = std::move(*c);
  controller->Start(Context::Background());
  controller->EnableDemandLoading();  // after Start: still background mode
  ASSERT_TRUE(controller->Apply(Context::Background(), catalog(1, {policy("pv-test")})));
  // pv-none is in no catalog, and in on-demand mode this call would fail. In background mode the
  // IDs are not checked; the call just waits for the running preparation, so pv-test is ready when
  // it returns.
  ASSERT_TRUE(controller->PrepareForDemand(Context::Background(), {"pv-none"}));
  EXPECT_EQ(stateOf("pv-test"), "ready/integrity");
}

// Base configurations supply local choices only when no state file exists. A file with an empty
// local_enabled map already counts as the user's word and leaves etcat without a choice.
TEST_F(Controller, BaseConfigurationsGiveTheFirstLocalChoices) {
  TransportPluginConfig base;
  base.ID = "etcat";
  base.Enabled = true;
  base.Executable = "/opt/etcat/etcat.exe";
  base.SHA256 = std::string(64, 'a');
  base.Version = "0.1.0";
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    std::string want;
  };
  // Read before any controller exists, so it is the state of a plugin nobody has chosen.
  const std::string untouched = stateOf("etcat");
  const std::vector<Case> cases = {
      {"no state file: the base enables it", std::nullopt, "ready/integrity"},
      {"a saved map without the id: no choice", R"({"server":"https://pv.example.test","local_enabled":{}})",
       untouched},
  };
  for (const auto& c : cases) {
    // Removes what the round before left behind, or the case without a file would not be one.
    fs::remove(statePath());
    if (c.saved) writeState(*c.saved);
    newManager();
    auto ctl = make(false, {base});
    ASSERT_TRUE(ctl) << c.name;
    (*ctl)->Start(Context::Background());
    EXPECT_EQ(stateOf("etcat"), c.want) << c.name;
    (*ctl)->Close();
    (void)manager->Close();
  }
}

class CatalogFetch : public ControllerFixture {};

// A plain HTTP server and the fixture's HTTPS server answer the same route, and the origin of a
// case decides which one is asked. The client needs the extra CA file to accept the HTTPS one.
TEST_F(CatalogFetch, Cases) {
  auto plain = pelorvane::testing::ProductServer::Start(pelorvane::testing::ListenMode::Http);
  ASSERT_TRUE(plain);
  const std::string route = "/api/transport-plugins";
  const std::string good = R"({"schema_version":2,"revision":4,"plugins":[]})";
  http::ClientOptions co;
  co.extraCAFile = server->caFile();
  struct Case {
    const char* name;
    std::string origin;
    pelorvane::testing::ScriptedResponse answer;
    std::string want;  // error text, or "catalog" / "none"
  };
  // The large body is exactly kMaxTransportPluginCatalogResponseBytes long and is still refused,
  // so a response has to stay below that constant.
  pelorvane::testing::ScriptedResponse ok{200, good}, redirect{302, ""}, noContent{204, ""}, missing{404, ""},
      broken{500, ""}, big{200, std::string(kMaxTransportPluginCatalogResponseBytes, ' ')};
  // A redirect has to be refused, not followed; a client that went to this address would report a
  // different error.
  redirect.headers = {{"Location", "http://127.0.0.1:1/"}};
  // A bare host:port is taken as plain HTTP. User information and other schemes are refused, 204
  // and 404 mean that the server has no catalog, and 500 is an error.
  const std::vector<Case> cases = {
      {"host:port over plain http", plain->hostPort(), ok, "catalog"},
      {"https with path and query", server->httpsURL("/x?y=1#z"), ok, "catalog"},
      {"user information", "http://u:p@" + plain->hostPort(), ok, "invalid transport plugin configuration origin"},
      {"ftp", "ftp://" + plain->hostPort(), ok, "invalid transport plugin configuration origin"},
      {"302", plain->hostPort(), redirect,
       "transport plugin configuration synchronization failed: transport plugin configuration redirect rejected"},
      {"204", plain->hostPort(), noContent, "none"},
      {"404", plain->hostPort(), missing, "none"},
      {"500", plain->hostPort(), broken, "transport plugin configuration is unavailable"},
      {"262,145 bytes", plain->hostPort(), big, "transport plugin catalog exceeds limits"},
  };
  for (const auto& c : cases) {
    // Clearing in each round leaves only the last case's request for the query check after the
    // loop.
    plain->ClearRequests();
    plain->Respond(route, c.answer);
    server->Respond(route, c.answer);
    auto got = FetchTransportPluginCatalog(Context::Background(), c.origin, co);
    // Three outcomes: an error, success without a catalog, and success with one.
    std::string text = !got ? errorText(got.error()) : (got->has_value() ? "catalog" : "none");
    EXPECT_EQ(text, c.want) << c.name;
  }
  auto reqs = plain->RequestsTo(route);
  ASSERT_FALSE(reqs.empty());
  // The query is exactly this. For the HTTPS origin it also shows that its own path, query and
  // fragment are not sent on.
  EXPECT_EQ(reqs.back().query, "schema=2");
  EXPECT_EQ(server->RequestsTo(route).back().query, "schema=2");
}

}  // namespace
}  // namespace pelorvane::core::testing
