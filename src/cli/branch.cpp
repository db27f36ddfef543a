// `ozt branch`: content branches on the hosted API. Every subcommand sends one request and
// prints the answer; writes that change content carry the expected head in If-Match.
#include <memory>

#include "cli/api.h"

namespace ozt::cmd {

namespace {

// The name comes from the command line, so it is escaped before it joins the path. Suffixes such
// as "/changes" or ":rebase" are added to the result afterwards and stay unescaped.
std::string branchPath(std::string_view name) {
  return "/v1/branches/" + http::PathEscape(name);
}

// If-Match with the quoted head, or no header at all for an empty value.
http::Headers ifMatchHeaders(const std::string& ifMatch) {
  // `delete` gets here when --if-match is left out; the request then goes out without a
  // precondition.
  if (ifMatch.empty()) return {};
  return {{"If-Match", hostedapi::quoteETag(ifMatch)}};
}

// {"changes":[{"op":"patch","patch":[...],"path":PATH}]}, keys in sorted order.
std::string changesBody(std::string_view path, const std::vector<jsonpatch::Operation>& ops) {
  // Written by hand so that AppendOperations can add the array straight to the string. The path
  // goes through AppendString because it needs quotes and escapes; the fixed pieces around it do
  // not.
  std::string out = R"({"changes":[{"op":"patch","patch":)";
  jsonpatch::AppendOperations(out, ops);
  out += R"(,"path":)";
  json::AppendString(out, path);
  out += "}]}";
  return out;
}

// The targets of the `patch` flags. Commands keep raw pointers to such fields, so the struct lives
// in a shared_ptr that the run callback also holds.
struct patchFlags {
  std::string ifMatch, patch, patchFile, op, pointer, from, value;
};

// The last three fields are independent and optional; an empty one is left out of the link.
struct linkCodeFlags {
  std::string ifMatch, repoURL, commit, folder;
};

// Unlike the flags of `link-code`, these are sent even when empty.
struct moveFlags {
  std::string targetRef, expectedHead, expectedTargetHead;
};

// Builds both `rebase` and `land`, which differ only in their texts and in the action put after
// the branch path: `land x` posts to /v1/branches/x:squash-land.
std::unique_ptr<Command> moveCommand(std::shared_ptr<apiOptions> opts, std::string use,
                                     std::string shortHelp, std::string action) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(shortHelp));
  auto flags = std::make_shared<moveFlags>();
  cmd->setArgs(ExactArgs(1));
  cmd->stringFlag(&flags->targetRef, "target-ref", 0, "main", "target branch");
  cmd->stringFlag(&flags->expectedHead, "expected-head", 0, "", "expected source branch head");
  cmd->stringFlag(&flags->expectedTargetHead, "expected-target-head", 0, "",
                  "expected target branch head");
  // The callback captures by value. The shared pointers keep the flag targets alive after this
  // function returns, and the values are read when the command runs, after parsing.
  cmd->setRun([opts, flags, action](Context& ctx, Command&, const std::vector<std::string>& args,
                                    IO& io) -> Status {
    // With neither head flag given the body still has "expectedHead":"" and
    // "expectedTargetHead":"".
    json::Object body;
    body.set("targetRef", flags->targetRef);
    body.set("expectedHead", flags->expectedHead);
    body.set("expectedTargetHead", flags->expectedTargetHead);
    return apiDoPrint(ctx, io, *opts, "POST", branchPath(args[0]) + action,
                      json::Write(json::Value(std::move(body))));
  });
  return cmd;
}

}  // namespace

// A whole patch wins: once --patch or --patch-file yields text, the single-operation flags are not
// looked at. Mistakes found here stop the command before a request is sent.
Result<std::vector<jsonpatch::Operation>> branchPatchOperations(
    std::string_view patchText, std::string_view patchFile, std::string_view op,
    std::string_view pointer, std::string_view from, std::string_view value) {
  auto raw = requestBody(patchText, patchFile);
  if (!raw) return Fail(raw.error());
  // An empty patch file counts as no patch, so control goes on to --op and --pointer.
  if (!raw->empty()) {
    auto ops = jsonpatch::ParseOperations(*raw);
    if (!ops) return Fail(Errorf("decode RFC 6902 patch: {}", ops.error()));
    // `[]` parses well but would post a change that does nothing, so it is refused.
    if (ops->empty()) return Fail(NewError("patch must contain at least one operation"));
    return ops;
  }
  // An empty pointer, which in JSON Pointer names the whole document, counts as not given here;
  // such an operation has to come through --patch.
  if (op.empty() || pointer.empty()) {
    return Fail(NewError("--patch/--patch-file or --op and --pointer are required"));
  }
  // The value starts empty and is filled in only for the three ops that take one.
  jsonpatch::Operation one{std::string(op), std::string(pointer), std::string(from), ""};
  if (op == "add" || op == "replace" || op == "test") {
    if (value.empty()) return Fail(Errorf("--value is required for {}", op));
    // Parsed only as a check; the text itself is kept, so 1.50 goes on as typed. A string needs
    // its own JSON quotes: "Home" with them passes, a bare Home is refused.
    if (!json::Parse(value)) return Fail(NewError("--value must be valid JSON"));
    one.Value = std::string(value);
  } else if (op == "move" || op == "copy") {
    if (from.empty()) return Fail(Errorf("--from is required for {}", op));
  } else if (op != "remove") {
    // `remove` needs nothing beyond op and pointer, so it passes all the branches with the
    // operation as first built.
    return Fail(Errorf("unsupported RFC 6902 op {}", Quote(op)));
  }
  return std::vector<jsonpatch::Operation>{std::move(one)};
}

// The subcommands share one apiOptions, held by each callback. It outlives this function and is
// filled in when the flags are parsed.
std::unique_ptr<Command> newBranchCommand() {
  auto opts = std::make_shared<apiOptions>();
  auto group = std::make_unique<Command>("branch", "Manage content branches");
  // Registered on the group as persistent flags, so they are accepted before or after the
  // subcommand's name.
  addAPIFlags(*group, &opts->baseURL, &opts->token);

  {
    auto list = std::make_unique<Command>("list", "List branches");
    // Extra words after `list` are accepted and ignored.
    list->setArgs(ArbitraryArgs());
    list->setRun([opts](Context& ctx, Command&, const std::vector<std::string>&, IO& io) {
      return apiDoPrint(ctx, io, *opts, "GET", "/v1/branches", "");
    });
    group->add(std::move(list));
  }
  {
    auto get = std::make_unique<Command>("get NAME", "Read a branch");
    get->setArgs(ExactArgs(1));
    get->setRun([opts](Context& ctx, Command&, const std::vector<std::string>& args, IO& io) {
      return apiDoPrint(ctx, io, *opts, "GET", branchPath(args[0]), "");
    });
    group->add(std::move(get));
  }
  {
    auto create = std::make_unique<Command>("create NAME", "Create a branch");
    // A single flag value needs the same shared ownership as the flag structs, because stringFlag
    // stores the raw pointer.
    auto sourceRef = std::make_shared<std::string>();
    create->setArgs(ExactArgs(1));
    create->stringFlag(sourceRef.get(), "source-ref", 0, "main", "source branch or commit");
    create->setRun([opts, sourceRef](Context& ctx, Command&, const std::vector<std::string>& args,
                                     IO& io) {
      json::Object body;
      body.set("name", args[0]);
      body.set("sourceRef", *sourceRef);
      return apiDoPrint(ctx, io, *opts, "POST", "/v1/branches",
                        json::Write(json::Value(std::move(body))));
    });
    group->add(std::move(create));
  }
  {
    auto del = std::make_unique<Command>("delete NAME", "Close a branch");
    auto ifMatch = std::make_shared<std::string>();
    del->setArgs(ExactArgs(1));
    // Not marked required, unlike in the commands that change content: a branch can be closed
    // without naming its head.
    del->stringFlag(ifMatch.get(), "if-match", 0, "", "expected branch head");
    del->setRun([opts, ifMatch](Context& ctx, Command&, const std::vector<std::string>& args,
                                IO& io) {
      auto headers = ifMatchHeaders(*ifMatch);
      return apiDoPrintWithHeaders(ctx, io, *opts, "DELETE", branchPath(args[0]), "", &headers);
    });
    group->add(std::move(del));
  }
  {
    struct changesFlags {
      std::string ifMatch, body, bodyFile;
    };
    auto changes = std::make_unique<Command>("changes NAME", "Apply explicit JSON changes to a branch");
    auto flags = std::make_shared<changesFlags>();
    changes->setArgs(ExactArgs(1));
    changes->stringFlag(&flags->ifMatch, "if-match", 0, "", "expected branch head");
    changes->stringFlag(&flags->body, "body", 0, "", "JSON changes body");
    changes->stringFlag(&flags->bodyFile, "body-file", 0, "", "path to JSON changes body file");
    // Command::execute enforces this before the callback runs, so the callback does not test for a
    // missing flag.
    changes->markRequired("if-match");
    changes->setRun([opts, flags](Context& ctx, Command&, const std::vector<std::string>& args,
                                  IO& io) -> Status {
      auto body = requestBody(flags->body, flags->bodyFile);
      if (!body) return Fail(body.error());
      // requestBody reports neither flag, and also an empty file, as an empty success; here that
      // would post no changes at all. The text is not parsed on this side, so malformed JSON is
      // left to the server.
      if (body->empty()) return Fail(NewError("--body or --body-file is required"));
      auto headers = ifMatchHeaders(flags->ifMatch);
      return apiDoPrintWithHeaders(ctx, io, *opts, "POST", branchPath(args[0]) + "/changes",
                                   *body, &headers);
    });
    group->add(std::move(changes));
  }
  {
    auto patch = std::make_unique<Command>("patch NAME PATH",
                                           "Apply an RFC 6902 JSON patch to one content file");
    auto flags = std::make_shared<patchFlags>();
    patch->setArgs(ExactArgs(2));
    patch->stringFlag(&flags->ifMatch, "if-match", 0, "", "expected branch head");
    patch->stringFlag(&flags->patch, "patch", 0, "", "RFC 6902 patch array");
    patch->stringFlag(&flags->patchFile, "patch-file", 0, "", "path to RFC 6902 patch array");
    patch->stringFlag(&flags->op, "op", 0, "", "single RFC 6902 operation");
    patch->stringFlag(&flags->pointer, "pointer", 0, "", "single operation JSON pointer");
    patch->stringFlag(&flags->from, "from", 0, "", "single operation source pointer for move/copy");
    patch->stringFlag(&flags->value, "value", 0, "", "single operation JSON value");
    patch->markRequired("if-match");
    patch->setRun([opts, flags](Context& ctx, Command&, const std::vector<std::string>& args,
                                IO& io) -> Status {
      // Turned into operations first, so a bad flag combination or bad JSON fails without touching
      // the network.
      auto ops = branchPatchOperations(flags->patch, flags->patchFile, flags->op, flags->pointer,
                                       flags->from, flags->value);
      if (!ops) return Fail(ops.error());
      auto headers = ifMatchHeaders(flags->ifMatch);
      // Goes to the same endpoint as `changes`, with the operations wrapped for one file: args[0]
      // is the branch and args[1] the content path.
      return apiDoPrintWithHeaders(ctx, io, *opts, "POST", branchPath(args[0]) + "/changes",
                                   changesBody(args[1], *ops), &headers);
    });
    group->add(std::move(patch));
  }
  {
    auto link = std::make_unique<Command>("link-code NAME BUILD_ID CODE_DIGEST",
                                          "Patch /config/site.json to point at a code artifact");
    auto flags = std::make_shared<linkCodeFlags>();
    link->setArgs(ExactArgs(3));
    link->stringFlag(&flags->ifMatch, "if-match", 0, "", "expected branch head");
    link->stringFlag(&flags->repoURL, "source-repo-url", 0, "",
                     "source git repository URL to write into the content link");
    link->stringFlag(&flags->commit, "source-commit", 0, "",
                     "source git commit to write into the content link");
    link->stringFlag(&flags->folder, "source-folder", 0, "",
                     "source git folder to write into the content link");
    link->markRequired("if-match");
    link->setRun([opts, flags](Context& ctx, Command&, const std::vector<std::string>& args,
                               IO& io) -> Status {
      // The new value of /codeArtifact, built whole from the arguments and not merged with what
      // the file holds now.
      json::Object artifact;
      artifact.set("buildId", args[1]);
      artifact.set("codeDigest", args[2]);
      // The source object is made only when at least one of its flags is set, so a link without
      // source details carries no empty "source":{}.
      if (!flags->repoURL.empty() || !flags->commit.empty() || !flags->folder.empty()) {
        json::Object source;
        if (!flags->repoURL.empty()) source.set("repoUrl", flags->repoURL);
        if (!flags->commit.empty()) source.set("commit", flags->commit);
        if (!flags->folder.empty()) source.set("folder", flags->folder);
        artifact.set("source", std::move(source));
      }
      // In a JSON patch `add` on an existing object member replaces it, so one operation serves
      // for the first link and for later ones. The object is serialized here because an operation
      // holds its value as JSON text.
      std::vector<jsonpatch::Operation> ops = {
          {"add", "/codeArtifact", "", json::Write(json::Value(std::move(artifact)))}};
      auto headers = ifMatchHeaders(flags->ifMatch);
      return apiDoPrintWithHeaders(ctx, io, *opts, "POST", branchPath(args[0]) + "/changes",
                                   changesBody("/config/site.json", ops), &headers);
    });
    group->add(std::move(link));
  }
  // These two share opts with the commands above but get their own flags inside moveCommand.
  group->add(moveCommand(opts, "rebase NAME", "Rebase a branch", ":rebase"));
  group->add(moveCommand(opts, "land NAME", "Squash-land a branch", ":squash-land"));
  return group;
}

}  // namespace ozt::cmd
