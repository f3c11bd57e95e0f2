/*
 * Connects the page's command names to the update functions: a handler reads its named arguments,
 * makes one call and returns the result as JSON. Work that uses the network, files or child
 * programs is registered as Launch::Task; only the version lookup, which returns a constant, uses
 * Launch::MainThread.
 */
#include "update/commands.hpp"

#include "update/apply.hpp"
#include "update/bundle.hpp"
#include "update/check.hpp"
#include "update/download.hpp"

namespace tw::update {

void register_commands(CommandTable& table) {
  table.add("get_current_version", Launch::MainThread, [](CommandContext&) { return json(kBuildVersion); });
  table.add("check_for_update", Launch::Task, [](CommandContext&) { return to_json(run_update_check()); });
  table.add("download_update", Launch::Task, [](CommandContext& c) {
    auto url = c.args.required_path("downloadUrl");  // names the file to fetch
    auto sha = c.args.optional<std::string>("expectedSha256");
    return json(download_update(c.app, url, sha));
  });
  table.add("apply_update", Launch::Task, [](CommandContext& c) {
    auto path = c.args.required_path("updatePath");
    // On success the program restarts; the answer reaches no page.
    apply_update(c.app, path);
    return json(nullptr);
  });
  table.add("apply_bundle_update", Launch::Task, [](CommandContext& c) {
    auto url = c.args.required_path("bundleUrl");
    auto sha = c.args.optional<std::string>("expectedSha256");
    apply_bundle_update(c.app, url, sha);
    // Also the answer outside the Nix-wrapper mode, where the call returns without doing anything.
    return json(nullptr);
  });
}

}  // namespace tw::update
