/*
 * Assembles the command tree and runs one command line against it. The global flags are bound to
 * the fields of a rootOptions record, and several subcommand factories receive that same record.
 * Parsed flag values thus reach the commands through shared state, not through arguments.
 */
#include "cli/root.h"

#include "cli/api.h"
#include "cli/build.h"
#include "cli/content.h"
#include "cli/dev.h"

namespace ozt::cmd {

std::unique_ptr<Command> NewRootCommand(const std::string& version, rootOptions& options) {
  options.version = version;
  auto root = std::make_unique<Command>(
      "ozt", "Corvane OZT site development CLI",
      "ozt syncs CMS content and orchestrates local frontend development for Corvane OZT sites.");
  root->setVersion(version);
  // The flags hold addresses inside options, so the record must outlive the returned tree and must
  // not move.
  root->stringFlag(&options.siteDir, "site-dir", 's', "", "site directory containing .ozt.yaml",
                   /*persistent=*/true);
  root->stringFlag(&options.domain, "domain", 'd', "", "site domain override", true);
  root->boolFlag(&options.verbose, "verbose", 'v', false, "enable verbose output", true);

  // Top-level commands, in this order: dam, content, dev, build, doctor, branch.
  root->add(newDamCommand());
  root->add(newContentGroup(options));
  root->add(newDevCommand(options));
  root->add(newBuildCommand(options));
  root->add(newDoctorCommand(options));
  root->add(newBranchCommand());
  return root;
}

Status Execute(Context& ctx, const std::string& version, const std::vector<std::string>& args,
               IO& io) {
  // Declared before root, so it is destroyed after the tree that points into it.
  rootOptions options;
  auto root = NewRootCommand(version, options);
  return root->execute(ctx, args, io);
}

}  // namespace ozt::cmd
