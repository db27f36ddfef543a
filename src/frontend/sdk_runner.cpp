/*
 * Finds the SDK's scripts in a site, runs them through tsx, and turns exit status and JSON answer
 * into a result or an error. runCompile and runVerifyRenderer share one path: findRuntimeScript
 * locates the script, newTSXCommand chooses the launcher, runCaptured runs it, and a decoder reads
 * standard output. A clean exit is not enough, since the answer must also report success.
 * ensureCompiled puts a check for an existing registry before runCompile, while runFrontendNPM
 * stands apart and lets npm use our own streams.
 */
#include "frontend/sdk_runner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "platform/ascii_text.h"
#include "platform/json.h"

namespace ozt::frontend {

namespace {

// newTSXCommand sets this to the site directory for the child. runCompile drops it again, so of
// the two script runs only the renderer check gets it.
constexpr std::string_view kResolveRootVar = "OZT_NODE_RESOLVE_ROOT";

// An empty `dir` adds no slash, so the result stays relative: "" and ".ozt" give ".ozt", while
// "site" and "site/" both give "site/.ozt".
std::string joinPath(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

Error typeMismatch(json::Type got, std::string_view field, std::string_view want) {
  return Errorf("cannot decode {} into field {} of type {}", json::TypeName(got), Quote(field),
                want);
}

Status decodeFlag(const json::Member& m, bool& out) {
  // Null leaves `out` as it was, so a null or missing success flag keeps its false default and the
  // callers treat the answer as a failure. The two decoders below treat null the same way.
  if (m.value.isNull()) return {};
  if (!m.value.isBool()) return Fail(typeMismatch(m.value.type(), m.name, "boolean"));
  out = m.value.asBool();
  return {};
}

Status decodeText(const json::Member& m, std::string& out) {
  if (m.value.isNull()) return {};
  if (!m.value.isString()) return Fail(typeMismatch(m.value.type(), m.name, "string"));
  out = m.value.asString();
  return {};
}

Status decodeTextList(const json::Member& m, std::vector<std::string>& out) {
  if (m.value.isNull()) return {};
  if (!m.value.isArray()) return Fail(typeMismatch(m.value.type(), m.name, "list of strings"));
  // Names match without regard to case, so two members can reach the same list. The later one
  // replaces the earlier: "errors" with a, then "Errors" with b, gives just b.
  out.clear();
  for (const json::Value& item : m.value.asArray()) {
    if (!item.isString()) return Fail(typeMismatch(item.type(), m.name, "list of strings"));
    out.push_back(item.asString());
  }
  return {};
}

// One JSON object whose members are handed to `field` by name; null decodes to nothing.
template <typename Field>
Status decodeObject(std::string_view text, std::string_view what, Field field) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  // The caller's struct keeps its defaults here, so a script that prints null is reported as
  // failed with an empty error list, not as a parse error.
  if (parsed->isNull()) return {};
  if (!parsed->isObject()) {
    return Fail(Errorf("cannot decode {} into {}", json::TypeName(parsed->type()), what));
  }
  for (const json::Member& m : parsed->asObject()) {
    if (auto st = field(m); !st) return st;
  }
  return {};
}

// Runs a child with both streams captured. The error is the start failure, the context's
// end, or the exit status; the captured streams are kept for the message either way.
Status runCaptured(Context& ctx, process::Command command, process::RunResult& result) {
  // `command` is a copy, so forcing both streams to be captured leaves the caller's command
  // unchanged.
  command.out = process::Stream::Capture;
  command.err = process::Stream::Capture;
  auto run = process::Run(ctx, command);
  if (!run) return Fail(run.error());
  // Stored before the exit status is checked, so the callers can quote both streams when the child
  // fails. If the child could not be run at all, `result` is left untouched.
  result = std::move(*run);
  if (auto exit = process::ExitError(result)) return Fail(*exit);
  return {};
}

// Whether `npx --no-install tsx` finds an installed tsx; the error says why not.
Status probeNPXTSX(Context& ctx, const std::string& npx, const std::string& siteDir) {
  process::Command probe;
  probe.program = npx;
  probe.args = {"--no-install", "tsx", "--version"};
  probe.dir = siteDir;
  process::RunResult result;
  if (auto st = runCaptured(ctx, probe, result); !st) {
    std::string detail(result.stderrData);
    // Trailing newlines would break up the one-line message. The cast is needed because
    // std::isspace is undefined for negative char values.
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) {
      detail.pop_back();
    }
    if (detail.empty()) return Fail(Errorf("npx --no-install tsx: {}", st.error()));
    return Fail(Errorf("npx --no-install tsx: {}: {}", st.error(), detail));
  }
  return {};
}

}  // namespace

std::string bracketList(const std::vector<std::string>& items) {
  // Items are not quoted, so one item "a b" looks like two; an empty list gives "[]".
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

bool pathIsFile(const std::string& path) {
  struct stat st {};
  // Anything that exists and is not a directory counts, not just regular files.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool pathIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<compileResult> decodeCompileResult(std::string_view text) {
  compileResult out;
  auto st = decodeObject(text, "compile result", [&](const json::Member& m) -> Status {
    if (EqualFoldASCII(m.name, "success")) return decodeFlag(m, out.Success);
    if (EqualFoldASCII(m.name, "registry")) return decodeText(m, out.Registry);
    if (EqualFoldASCII(m.name, "schemas")) return decodeTextList(m, out.Schemas);
    if (EqualFoldASCII(m.name, "errors")) return decodeTextList(m, out.Errors);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<scriptResult> decodeScriptResult(std::string_view text) {
  scriptResult out;
  auto st = decodeObject(text, "script result", [&](const json::Member& m) -> Status {
    if (EqualFoldASCII(m.name, "success")) return decodeFlag(m, out.Success);
    if (EqualFoldASCII(m.name, "errors")) return decodeTextList(m, out.Errors);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::string> findRuntimeScript(const std::string& siteDir, const std::string& name) {
  // The order matters: when both folders hold the script, the one under src/cli is used.
  for (std::string_view dir :
       {"node_modules/@corvane/ozt/src/cli", "node_modules/@corvane/ozt/dist/cli"}) {
    std::string candidate = joinPath(joinPath(siteDir, dir), name);
    if (pathIsFile(candidate)) return candidate;
  }
  // With no packages installed at all, installing one more is not the advice to give.
  std::string modules = joinPath(siteDir, "node_modules");
  std::string hint =
      pathIsDir(modules) ? "" : fmt::format(" (there is no {}: run npm install)", modules);
  return Fail(Errorf("{} script not found; install @corvane/ozt in the site{}", name, hint));
}

Result<process::Command> newTSXCommand(Context& ctx, const std::string& siteDir,
                                       const std::string& script,
                                       const std::vector<std::string>& args) {
  process::Command command;
  std::string siteTSX = joinPath(siteDir, "node_modules/.bin/tsx");
  if (pathIsFile(siteTSX)) {
    // The site's own tsx is taken without a probe. The command is then `tsx script args`, against
    // `npx --no-install tsx script args` in the other branch.
    command.program = siteTSX;
    command.args.push_back(script);
  } else {
    // npx may only run a tsx that is already installed: a download would run code that
    // nobody checked.
    auto npx = process::LookPath("npx");
    if (npx) {
      // A failed probe is stored as npx's own error, so the check below reports a missing npx and
      // a missing tsx through the same message.
      if (auto st = probeNPXTSX(ctx, *npx, siteDir); !st) npx = Fail(st.error());
    }
    if (!npx) {
      return Fail(Errorf("tsx is required; install tsx in the site or make npx available: {}",
                         npx.error()));
    }
    command.program = *npx;
    command.args = {"--no-install", "tsx", script};
  }
  // These follow the script's path, so they are arguments of the script and not of tsx or npx.
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.dir = siteDir;
  command.env = process::Environ({{std::string(kResolveRootVar), siteDir}});
  return command;
}

Result<compileResult> runCompile(Context& ctx, const manifest::KeelstoneConfig& config) {
  // This is only a presence check that gives a clear message early; the path found is not used, as
  // the script is started through tsx.
  if (auto node = process::LookPath("node"); !node) {
    return Fail(Errorf("node is required for ozt compile: {}", node.error()));
  }
  auto script = findRuntimeScript(config.SiteDir, "compile-registry.mjs");
  if (!script) return Fail(script.error());
  std::string outDir = joinPath(config.SiteDir, ".ozt");
  auto command = newTSXCommand(ctx, config.SiteDir, *script,
                               {"--components", config.ComponentRegistryAbs(), "--layouts",
                                config.LayoutRegistryAbs(), "--output", outDir});
  if (!command) return Fail(command.error());
  // The compile script runs in our own environment, without the resolve root.
  command->env.reset();

  process::RunResult run;
  // The checks run from the outside in: exit status, readable answer, reported success, then the
  // file itself. The first two quote both streams, because there is no decoded error list to show
  // yet.
  if (auto st = runCaptured(ctx, *command, run); !st) {
    return Fail(Errorf("compile registries: {}\nstdout:\n{}\nstderr:\n{}", st.error(),
                       run.stdoutData, run.stderrData));
  }
  auto result = decodeCompileResult(run.stdoutData);
  if (!result) {
    return Fail(Errorf("parse compile output: {}\nstdout:\n{}\nstderr:\n{}", result.error(),
                       run.stdoutData, run.stderrData));
  }
  if (!result->Success) {
    return Fail(Errorf("compile registries failed: {}", bracketList(result->Errors)));
  }
  std::string registry = joinPath(outDir, "registry.json");
  // ensureCompiled looks for this same file, so a success without it would lead to another compile
  // on its next call.
  if (!pathIsFile(registry)) return Fail(Errorf("compile did not create {}", registry));
  return result;
}

Status ensureCompiled(Context& ctx, const manifest::KeelstoneConfig& config) {
  if (pathIsFile(joinPath(config.SiteDir, ".ozt/registry.json"))) return {};
  // Only success matters here; the decoded answer is dropped.
  auto result = runCompile(ctx, config);
  if (!result) return Fail(Errorf("auto-compile failed: {}", result.error()));
  return {};
}

Status runVerifyRenderer(Context& ctx, const manifest::KeelstoneConfig& config) {
  auto script = findRuntimeScript(config.SiteDir, "verify-renderer.mjs");
  if (!script) return Fail(script.error());
  // Unlike runCompile, this run keeps the environment from newTSXCommand, resolve root included.
  auto command =
      newTSXCommand(ctx, config.SiteDir, *script, {"--renderer", config.RendererEntryAbs()});
  if (!command) return Fail(command.error());

  process::RunResult run;
  if (auto st = runCaptured(ctx, *command, run); !st) {
    return Fail(Errorf("verify renderer: {}\nstdout:\n{}\nstderr:\n{}", st.error(), run.stdoutData,
                       run.stderrData));
  }
  auto result = decodeScriptResult(run.stdoutData);
  if (!result) {
    return Fail(Errorf("parse renderer verification output: {}\nstdout:\n{}\nstderr:\n{}",
                       result.error(), run.stdoutData, run.stderrData));
  }
  if (!result->Success) {
    return Fail(Errorf("renderer verification failed: {}", bracketList(result->Errors)));
  }
  return {};
}

Status runFrontendNPM(Context& ctx, const std::string& dir,
                      const std::vector<std::string>& extraEnv,
                      const std::vector<std::string>& args) {
  std::map<std::string, std::string> overrides;
  for (const std::string& entry : extraEnv) {
    // Only the first '=' splits, so "A=1=2" sets A to "1=2". Without one, the whole entry is the
    // name and its value is empty.
    size_t eq = entry.find('=');
    // A later entry of the same name wins, as it would in the environment itself.
    overrides[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  process::Command command;
  command.program = "npm";
  command.args = args;
  command.dir = dir;
  command.env = process::Environ(overrides);
  command.inheritStdin = true;
  command.out = process::Stream::Inherit;
  command.err = process::Stream::Inherit;
  auto run = process::Run(ctx, command);
  // Gathers both ways to fail, npm not running and npm exiting with an error, into one message.
  // For the arguments run and dev it starts with "npm [run dev]: ".
  std::optional<Error> failure;
  if (!run) {
    failure = run.error();
  } else {
    failure = process::ExitError(*run);
  }
  if (failure) return Fail(Errorf("npm {}: {}", bracketList(args), *failure));
  return {};
}

}  // namespace ozt::frontend
