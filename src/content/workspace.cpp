/*
 * Clones part of a branch into a local git repository and later submits what changed there. A
 * clone asks the API for a fast-import stream and a metadata record, builds the repository in a
 * WorkspacePlace and publishes it last. A push compares the working files with the baseline ref,
 * posts the differences as upsert, patch and delete changes, then commits them and moves the
 * baseline, so that the next push starts from there. The record in .ozt/workspace.json ties the
 * two together with the refs, the included paths and the expected head.
 */
#include "content/workspace.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>

#include "content/fast_import_check.h"
#include "content/workspace_place.h"
#include "hostedapi/retry.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_record.h"
#include "platform/process.h"
#include "platform/server_text.h"
#include "storage/digest.h"

namespace ozt::content {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kGitUserName = "Keelstone Workspace";
// Local and not routable: workspace commits never name a real mailbox.
constexpr const char* kGitUserEmail = "workspace@localhost";
constexpr const char* kMetadataDir = ".ozt";
constexpr const char* kMetadataFile = "workspace.json";

// Serves error texts only: the arguments are joined without quoting, so the result is not a
// command to run.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// A ref from the server that git would read as an option, or that names nothing.
bool badRef(const std::string& ref) { return ref.empty() || ref.starts_with('-'); }

// Content paths start with "/", while git and the file system calls here need them relative to the
// workspace: "/pages/a.json" becomes "pages/a.json".
std::string relativePath(const std::string& contentPath) {
  return contentPath.starts_with('/') ? contentPath.substr(1) : contentPath;
}

// `failure` is set both when git could not be run, with both texts empty, and when ExitError finds
// an error in how it ended.
struct gitResult {
  std::string out;
  std::string err;
  std::optional<Error> failure;
};

gitResult gitRun(Context& ctx, const std::string& dir, const std::optional<std::string>& stdinData,
                 const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = args;
  cmd.dir = dir;
  cmd.stdinData = stdinData;
  auto run = process::Run(ctx, cmd);
  if (!run) return gitResult{{}, {}, run.error()};
  return gitResult{std::move(run->stdoutData), std::move(run->stderrData), process::ExitError(*run)};
}

bool validJSON(std::string_view bytes) { return static_cast<bool>(jsonpatch::decodeValue(bytes)); }

// The submit answer and the workspace answer.
Result<WorkspacePushResult> decodePushResult(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(Errorf("decode api response: {}", v.error()));
  WorkspacePushResult r;
  json::RecordDecoder d;
  auto rec = d.record(*v, "WorkspacePushResult");
  rec.text("commitId", r.CommitID);
  rec.text("branch", r.Branch);
  rec.text("head", r.Head);
  // The decoder gathers errors across the fields, so it is asked once, after the last of them.
  if (!d.ok()) return Fail(Errorf("decode api response: {}", d.error()));
  return r;
}

struct workspaceAnswer {
  WorkspaceMetadata metadata;
  std::string fastImportBase64;
};

Result<workspaceAnswer> decodeWorkspaceAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(Errorf("decode api response: {}", v.error()));
  workspaceAnswer a;
  json::RecordDecoder d;
  auto rec = d.record(*v, "workspaceResponse");
  rec.text("fastImportBase64", a.fastImportBase64);
  if (!d.ok()) return Fail(Errorf("decode api response: {}", d.error()));
  // Metadata that is absent is no error here: the record stays as default-constructed, and
  // CloneWorkspace then refuses it if its refs are empty.
  if (const json::Value* m = rec ? rec.any("metadata") : nullptr) {
    auto md = commitengine::ReadWorkspaceMetadataJSON(*m);
    if (!md) return Fail(Errorf("decode api response: {}", md.error()));
    a.metadata = std::move(*md);
  }
  return a;
}

commitengine::Time nowUTC() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Splits the count into whole seconds and the rest: 1500000000 ns gives 1 and 500000000.
  return commitengine::Time::FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000), 0);
}

}  // namespace

// Returns git's standard output. On failure the error carries standard error and, if there is any,
// standard output too, because some commands, such as a commit with nothing to commit, explain
// themselves there.
Result<std::string> runGit(Context& ctx, const std::string& dir, const std::optional<std::string>& stdinData,
                           const std::vector<std::string>& args) {
  gitResult r = gitRun(ctx, dir, stdinData, args);
  if (!r.failure) return std::move(r.out);
  std::string err(TrimASCIISpace(r.err));
  if (!r.out.empty()) {
    return Fail(Errorf("git {} failed: {}: {}: {}", joinArgs(args), *r.failure, err,
                       std::string(TrimASCIISpace(r.out))));
  }
  return Fail(Errorf("git {} failed: {}: {}", joinArgs(args), *r.failure, err));
}

// Like runGit but without input, and its error leaves standard output out, which for these listing
// commands is data and not an explanation.
Result<std::string> gitOutput(Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  gitResult r = gitRun(ctx, dir, std::nullopt, args);
  if (!r.failure) return std::move(r.out);
  return Fail(Errorf("git {} failed: {}: {}", joinArgs(args), *r.failure,
                     std::string(TrimASCIISpace(r.err))));
}

// Every failure becomes nullopt, whether the file is absent at `ref` or git could not run. The
// caller then sends the whole file instead of a patch. In "ref:path" git takes the path from the
// top of the repository, so it must have no leading slash.
std::optional<std::string> gitShowFile(Context& ctx, const std::string& dir, const std::string& ref,
                                       const std::string& path) {
  gitResult r = gitRun(ctx, dir, std::nullopt, {"show", ref + ":" + path});
  if (r.failure) return std::nullopt;
  return std::move(r.out);
}

// Empty members are left out, so a deletion is just {"op":"delete","path":"/pages/a.json"}. Value
// and patch go in as raw JSON and not as quoted strings, so Value must already hold valid JSON;
// CompileWorkspaceChanges checks that before a change is made.
std::string WriteWorkspaceChange(const WorkspaceChange& c) {
  json::Writer w;
  w.beginObject();
  w.key("op").string(c.Op);
  w.key("path").string(c.Path);
  if (!c.Value.empty()) w.key("value").raw(jsonpatch::CompactJSON(c.Value));
  if (!c.Patch.empty()) w.key("patch").raw(jsonpatch::WriteOperations(c.Patch));
  w.endObject();
  return w.take();
}

Result<std::string> postJSON(Context& ctx, const std::string& apiURL, const std::string& token,
                             const std::string& path, const std::string& requestJSON) {
  // `path` brings its own leading slash, so those at the end of the base are dropped to avoid a
  // doubled one.
  std::string base = apiURL;
  while (base.ends_with('/')) base.pop_back();
  http::Request req;
  req.method = "POST";
  req.url = base + path;
  req.body = requestJSON;
  // A workspace answer carries the fast-import stream of the workspace's files.
  req.answerLimit = 64 << 20;
  req.answerLimitFor = "a workspace answer";
  req.headers.emplace_back("Content-Type", "application/json");
  // With an empty token the request goes out without an Authorization header.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // A POST: sent again only when the server limited the rate (it did not act then).
  hostedapi::RequestPacer pacer;
  auto sent = hostedapi::SendWithRetry(ctx, http::Client::Shared(), req, pacer);
  if (!sent) return Fail(sent.error());
  http::Response& resp = sent->response;
  // An answer with an error status still counts as sent, so it is turned into an error here, with
  // the server's text and the note on rate limiting.
  if (!resp.ok()) {
    return Fail(hostedapi::WithLimitNote(Errorf("api {} failed: {}: {}", path, resp.status,
                                                ServerText(TrimASCIISpace(resp.body))),
                                         sent->limitNote));
  }
  return std::move(resp.body);
}

// The error says "read" when the file could not be read, as in a folder that was not cloned, and
// "parse" when its content is not a valid record.
Result<WorkspaceMetadata> ReadWorkspaceMetadata(const std::string& dir) {
  auto bytes = fs::ReadFile(stdfs::path(dir) / kMetadataDir / kMetadataFile);
  if (!bytes) return Fail(Errorf("read workspace metadata: {}", bytes.error()));
  auto v = json::Parse(*bytes);
  if (!v) return Fail(Errorf("parse workspace metadata: {}", v.error()));
  auto record = commitengine::ReadWorkspaceMetadataJSON(*v);
  if (!record) return Fail(Errorf("parse workspace metadata: {}", record.error()));
  return record;
}

Status WriteWorkspaceMetadata(const std::string& dir, const WorkspaceMetadata& record) {
  // The text is made before the disk is touched, so a record that cannot be serialised leaves the
  // existing file as it was.
  auto text = commitengine::WriteWorkspaceMetadataJSON(record, 2);
  if (!text) return Fail(text.error());
  stdfs::path folder = stdfs::path(dir) / kMetadataDir;
  // The record is the workspace's own: never written through a link to somewhere else.
  if (std::error_code ec; stdfs::is_symlink(folder, ec)) {
    return Fail(Errorf("write workspace metadata: {} is a symbolic link", folder.string()));
  }
  if (auto st = fs::MkdirAll(folder); !st) return st;
  return fs::WriteFileAtomic(folder / kMetadataFile, *text + "\n");
}

// Arguments, the git binary and the target place are checked before the request is sent, and the
// whole answer is checked before Prepare is called. The repository is then built in BuildDir, and
// Publish comes last, once the files and the record are complete.
Result<WorkspaceMetadata> CloneWorkspace(Context& ctx, const std::string& apiURL, const std::string& token,
                                         const std::string& branch, const std::string& targetRef,
                                         const std::string& expectedHead,
                                         const std::vector<std::string>& paths, const std::string& dir,
                                         bool force) {
  if (apiURL.empty()) return Fail(NewError("api URL is required"));
  if (branch.empty()) return Fail(NewError("branch is required"));
  if (dir.empty()) return Fail(NewError("workspace directory is required"));
  if (paths.empty()) return Fail(NewError("at least one --path is required"));
  if (auto git = process::LookPath("git"); !git) return Fail(Errorf("git binary is required: {}", git.error()));

  auto place = WorkspacePlace::Open(dir, force);
  if (!place) return Fail(place.error());

  json::Writer req;
  req.beginObject();
  // The two optional fields are omitted when empty, so the server sees them as absent and not as
  // empty strings.
  if (!targetRef.empty()) req.key("targetRef").string(targetRef);
  if (!expectedHead.empty()) req.key("expectedHead").string(expectedHead);
  req.key("paths").beginArray();
  for (const auto& p : paths) req.string(p);
  req.endArray().endObject();
  auto body = postJSON(ctx, apiURL, token, "/v1/branches/" + http::PathEscape(branch) + "/workspaces", req.take());
  if (!body) return Fail(body.error());
  auto answer = decodeWorkspaceAnswer(*body);
  if (!answer) return Fail(answer.error());
  auto stream = storage::Base64StdDecode(answer->fastImportBase64);
  if (!stream) return Fail(Errorf("decode fast-import stream: {}", stream.error()));
  const WorkspaceMetadata& record = answer->metadata;
  // Both refs become bare arguments of the checkout below, so they are checked before git runs.
  if (badRef(record.BaselineRef)) return Fail(Errorf("workspace answer has an invalid baseline_ref {}", Quote(record.BaselineRef)));
  if (badRef(record.WorkRef)) return Fail(Errorf("workspace answer has an invalid work_ref {}", Quote(record.WorkRef)));
  if (auto st = CheckFastImportStream(*stream); !st) return Fail(st.error());

  if (auto st = (*place)->Prepare(ctx); !st)
    return Fail(Errorf("create workspace directory: {}", st.error()));
  const std::string& work = (*place)->BuildDir();
  // The identity is set in the repository's own configuration, so that the commit in
  // markWorkspaceClean works on a machine with no global git identity. Running init on a
  // repository that already exists leaves its content in place.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q"}, {"config", "user.name", kGitUserName}, {"config", "user.email", kGitUserEmail}}) {
    if (auto out = runGit(ctx, work, std::nullopt, args); !out) return Fail(out.error());
  }
  {
    // The exclude file keeps .ozt out of the untracked listing in CompileWorkspaceChanges;
    // otherwise the metadata file would show up as an added path outside the included scope and
    // stop the push. Unlike a .gitignore, it is not a file of the working tree that could itself
    // be listed.
    stdfs::path exclude = stdfs::path(work) / ".git" / "info" / "exclude";
    if (auto st = fs::MkdirAll(exclude.parent_path()); !st) return Fail(st.error());
    auto previous = fs::ReadFile(exclude);
    std::string text = previous ? *previous : std::string();
    // A repository carried over from an earlier workspace already has the line.
    if (!("\n" + text).ends_with("\n.ozt/\n")) {
      if (auto st = fs::WriteFile(exclude, text + "\n.ozt/\n"); !st) return Fail(st.error());
    }
  }
  // --force lets the new baseline replace the one an earlier workspace's repository holds;
  // the stream itself may name no option (CheckFastImportStream).
  std::vector<std::string> fastImport = {"fast-import", "--quiet"};
  if ((*place)->ReusesRepository()) fastImport.push_back("--force");
  if (auto out = runGit(ctx, work, *stream, fastImport); !out) return Fail(out.error());
  // fast-import fills the object store and the refs but leaves the working tree alone, so this
  // step puts the files on disk. -B creates the work branch or resets it to the baseline, and -f
  // overwrites files that differ.
  if (auto out = runGit(ctx, work, std::nullopt,
                        {"checkout", "-q", "-f", "-B", record.WorkRef, record.BaselineRef});
      !out) {
    return Fail(out.error());
  }
  // Written before Publish, so a published workspace already has the record that PushWorkspace
  // reads first.
  if (auto st = WriteWorkspaceMetadata(work, record); !st) return Fail(st.error());
  if (auto st = (*place)->Publish(ctx); !st)
    return Fail(Errorf("replace workspace directory: {}", st.error()));
  return record;
}

// Picks the smaller way to send one changed file: the whole new content or a patch against the
// baseline. An empty optional means there is nothing to send, which is different from an error.
// `newBytes` must be valid JSON, and the caller has checked it.
Result<std::optional<WorkspaceChange>> compileWorkspaceContentChange(
    Context& ctx, const std::string& dir, const std::string& baselineRef, const std::string& gitStatus,
    const std::string& path, const std::string& newBytes) {
  WorkspaceChange upsert{"upsert", path, newBytes, {}};
  // An added file has no baseline content to compare with.
  if (gitStatus.starts_with('A')) return std::optional<WorkspaceChange>(upsert);
  auto before = gitShowFile(ctx, dir, baselineRef, relativePath(path));
  // A baseline that cannot be shown or is not JSON cannot be patched, so the whole file is sent.
  if (!before || !validJSON(*before)) return std::optional<WorkspaceChange>(upsert);
  auto ops = jsonpatch::DiffRaw(*before, newBytes);
  if (!ops) return Fail(Errorf("diff changed file {}: {}", path, ops.error()));
  // Git lists a file whose bytes differ, but a change of spacing alone need not give any
  // operation.
  if (ops->empty()) return std::optional<WorkspaceChange>();
  WorkspaceChange patch{"patch", path, "", std::move(*ops)};
  // Compares the serialised sizes, including op and path: a patch of 120 bytes beats an upsert of
  // 4000, and at equal size the upsert is kept.
  if (WriteWorkspaceChange(patch).size() < WriteWorkspaceChange(upsert).size()) {
    return std::optional<WorkspaceChange>(std::move(patch));
  }
  return std::optional<WorkspaceChange>(upsert);
}

// Merges two git listings into one list of lines, then turns each line into a change. The first
// path out of scope, unreadable or not valid JSON ends the whole compilation, so a caller gets the
// complete set or an error.
Result<std::vector<WorkspaceChange>> CompileWorkspaceChanges(Context& ctx, const std::string& dir,
                                                             const WorkspaceMetadata& record,
                                                             const WorkspaceProgress& progress) {
  // Naming one ref compares it with the working tree, so edits count whether or not they were
  // committed since the clone. The closing "--" makes git take the name as a revision and not as a
  // file. Untracked files do not appear in this output, hence the second listing.
  auto diff = gitOutput(ctx, dir, {"diff", "--name-status", record.BaselineRef, "--"});
  if (!diff) return Fail(diff.error());
  auto untracked = gitOutput(ctx, dir, {"ls-files", "--others", "--exclude-standard"});
  if (!untracked) return Fail(untracked.error());
  std::string text = *diff;
  if (std::string_view u = TrimASCIISpace(*untracked); !u.empty()) {
    size_t i = 0;
    while (i <= u.size()) {
      size_t j = u.find('\n', i);
      if (j == std::string_view::npos) j = u.size();
      // Untracked names are written in the form of the diff output, as "A", a tab and the path, so
      // that one parser below handles both.
      text += "A\t" + std::string(u.substr(i, j - i)) + "\n";
      i = j + 1;
    }
  }
  std::set<std::string> included;
  // Without a list in the record the set stays empty, and any changed path is then refused as out
  // of scope.
  if (record.IncludedPaths) included.insert(record.IncludedPaths->begin(), record.IncludedPaths->end());

  std::vector<std::string> lines;
  std::string_view all = TrimASCIISpace(text);
  // The lines are collected first so that progress can report a total. The test for empty text is
  // needed because i <= 0 would otherwise admit one pass.
  for (size_t i = 0; i <= all.size() && !all.empty();) {
    size_t j = all.find('\n', i);
    if (j == std::string_view::npos) j = all.size();
    std::string_view line = all.substr(i, j - i);
    if (!line.empty()) lines.emplace_back(line);
    i = j + 1;
  }

  std::vector<WorkspaceChange> changes;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    std::vector<std::string> fields;
    size_t i = 0;
    while (i <= line.size()) {
      size_t j = line.find('\t', i);
      if (j == std::string::npos) j = line.size();
      fields.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    if (fields.size() < 2) return Fail(Errorf("invalid git diff output: {}", Quote(line)));
    const std::string& status = fields.front();
    // "M", a tab and "pages/a.json" give status "M" and path "/pages/a.json"; the slash is added
    // because the included paths are compared in that form.
    std::string path = "/" + fields.back();
    if (!included.count(path)) return Fail(Errorf("workspace changed path outside included scope: {}", path));
    // A deleted file has no content to read, so it skips the JSON checks.
    if (status.starts_with('D')) {
      changes.push_back(WorkspaceChange{"delete", path, "", {}});
    } else {
      auto bytes = fs::ReadFile(stdfs::path(dir) / relativePath(path));
      if (!bytes) return Fail(Errorf("read changed file {}: {}", path, bytes.error()));
      // Checked here because the bytes are later spliced unquoted into the request body.
      if (!validJSON(*bytes)) return Fail(Errorf("changed file is not valid JSON: {}", path));
      auto change = compileWorkspaceContentChange(ctx, dir, record.BaselineRef, status, path, *bytes);
      if (!change) return Fail(change.error());
      if (*change) changes.push_back(std::move(**change));
    }
    // Counts lines looked at, not changes made, so a file that gave no change still moves it on
    // and the last call reports n of n.
    if (progress) progress(n + 1, lines.size());
  }
  return changes;
}

// Commits the submitted paths and moves the baseline to that commit. `changes` must not be empty:
// without paths, "git add -A --" would stage the whole tree. PushWorkspace turns an empty list
// away earlier.
Status markWorkspaceClean(Context& ctx, const std::string& dir, const std::vector<WorkspaceChange>& changes,
                          const WorkspaceMetadata& record) {
  // -A stages deletions too, so a removed file among the changes is recorded as removed.
  std::vector<std::string> add = {"add", "-A", "--"};
  for (const auto& c : changes) add.push_back(relativePath(c.Path));
  if (auto out = runGit(ctx, dir, std::nullopt, add); !out) return Fail(out.error());
  auto staged = gitOutput(ctx, dir, {"diff", "--cached", "--name-only"});
  if (!staged) return Fail(staged.error());
  // Git fails a commit with nothing staged, which is the case when the user has already committed
  // the edits.
  if (!TrimASCIISpace(*staged).empty()) {
    if (auto out = runGit(ctx, dir, std::nullopt, {"commit", "-q", "-m", "Submit OZT workspace changes"}); !out) {
      return Fail(out.error());
    }
  }
  // Later diffs start from this ref, so moving it is what makes the submitted changes disappear
  // from them. Git refuses to move the branch that is checked out, so this relies on the work
  // branch being current, as the clone leaves it.
  if (auto out = runGit(ctx, dir, std::nullopt, {"branch", "-f", record.BaselineRef, "HEAD"}); !out) {
    return Fail(out.error());
  }
  return {};
}

// Runs in a fixed order: read the record, compile the changes, submit them, then update the local
// refs and the record.
Result<WorkspacePushResult> PushWorkspace(Context& ctx, const std::string& apiURL, const std::string& token,
                                          const std::string& dirIn, const WorkspaceProgress& progress) {
  if (apiURL.empty()) return Fail(NewError("api URL is required"));
  std::string dir = dirIn.empty() ? "." : dirIn;
  auto record = ReadWorkspaceMetadata(dir);
  if (!record) return Fail(record.error());
  // The record comes from a file on disk that may have been edited since the clone, and this ref
  // is about to become a git argument.
  if (badRef(record->BaselineRef)) {
    return Fail(Errorf("workspace metadata has an invalid baseline_ref {}", Quote(record->BaselineRef)));
  }
  auto changes = CompileWorkspaceChanges(ctx, dir, *record, progress);
  if (!changes) return Fail(changes.error());
  if (changes->empty()) return Fail(NewError("workspace has no changes"));

  json::Writer req;
  req.beginObject();
  req.key("metadata");
  // The metadata goes straight into the open request object, so its error comes back through `st`
  // and is checked before the body is used.
  Status st;
  commitengine::WriteWorkspaceMetadataTo(req, *record, st);
  if (!st) return Fail(st.error());
  req.key("changes").beginArray();
  for (const auto& c : *changes) req.raw(WriteWorkspaceChange(c));
  req.endArray().endObject();
  auto body = postJSON(ctx, apiURL, token,
                       "/v1/branches/" + http::PathEscape(record->EngineBranch) + "/workspaces:submit", req.take());
  if (!body) return Fail(body.error());
  auto result = decodePushResult(*body);
  if (!result) return Fail(result.error());

  // The record and the refs change only after the submit answer has been decoded, so a refused
  // submit leaves the workspace as it was and can be tried again. The new head goes out with the
  // next submit as part of the metadata.
  record->ExpectedEngineHead = result->Head;
  record->UpdatedAt = nowUTC();
  if (auto clean = markWorkspaceClean(ctx, dir, *changes, *record); !clean) return Fail(clean.error());
  if (auto w = WriteWorkspaceMetadata(dir, *record); !w) return Fail(w.error());
  return *result;
}

}  // namespace ozt::content
