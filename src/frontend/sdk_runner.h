// Running the frontend SDK's two scripts (registry compile, renderer check) through tsx,
// and the site's own npm scripts. The scripts answer with one JSON object on standard
// output; their diagnostics go to standard error, which we capture and show only inside
// our error messages.
//
// Folder frontend/: the site's frontend tooling behind `build`, `dev` and `doctor`: this SDK
// runner, the framework manifest as commands load it, the local preview configuration, the
// local content build wiring and its progress, and doctor's checks. It may use platform,
// config, storage, compiler, contentbuild, dam, derivative, manifest and validation; cli
// uses it.
#pragma once

#include <string>
#include <vector>

#include "manifest/config.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/process.h"

namespace ozt::frontend {

// The compile script's answer.
struct compileResult {
  bool Success = false;              // "success"
  std::string Registry;              // "registry"
  std::vector<std::string> Schemas;  // "schemas"
  std::vector<std::string> Errors;   // "errors"
};

// The renderer check's answer.
struct scriptResult {
  bool Success = false;             // "success"
  std::vector<std::string> Errors;  // "errors"
};

// Decoders of the answers: one JSON value, members matched without regard to case, unknown
// members ignored, missing or null ones left at their zero values.
Result<compileResult> decodeCompileResult(std::string_view text);
Result<scriptResult> decodeScriptResult(std::string_view text);

// Writes `compile-registry.mjs` output into {site}/.ozt and checks its answer.
Result<compileResult> runCompile(Context& ctx, const manifest::KeelstoneConfig& config);

// Compiles only when {site}/.ozt/registry.json is missing; an existing one is used as is.
Status ensureCompiled(Context& ctx, const manifest::KeelstoneConfig& config);

// Checks that the renderer entry loads and exports what the platform needs.
Status runVerifyRenderer(Context& ctx, const manifest::KeelstoneConfig& config);

// `npm <args>` in `dir` with our own standard streams, so the user sees it live and can
// answer prompts. `extraEnv` entries ("NAME=value") override inherited ones.
Status runFrontendNPM(Context& ctx, const std::string& dir,
                      const std::vector<std::string>& extraEnv,
                      const std::vector<std::string>& args);

// The child that runs `script` with tsx in the site directory, streams left to the caller.
// Only an installed tsx is run: the site's node_modules/.bin/tsx, else `npx --no-install
// tsx` when npx can find one (checked by asking it for tsx's version); npx is never allowed
// to download a package.
Result<process::Command> newTSXCommand(Context& ctx, const std::string& siteDir,
                                       const std::string& script,
                                       const std::vector<std::string>& args);

// The SDK script `name` under the site's node_modules/@corvane/ozt (src/cli, then dist/cli).
Result<std::string> findRuntimeScript(const std::string& siteDir, const std::string& name);

// Existence checks that follow symbolic links; any lookup error gives false.
bool pathIsFile(const std::string& path);
bool pathIsDir(const std::string& path);

// "[a b c]": a list as the error messages print it.
std::string bracketList(const std::vector<std::string>& items);

}  // namespace ozt::frontend
