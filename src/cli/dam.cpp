// `ozt dam`: the upload, upload-version and download commands. The transfers themselves
// live in hostedapi/dam_transfer.h; here the arguments are read and the answers shown.
#include "cli/api.h"
#include "hostedapi/dam_transfer.h"
#include "platform/ascii_text.h"

namespace ozt::cmd {

// The API flags are bound once, on the group, and the three subcommands share that one apiOptions
// object. Each run callback holds a shared_ptr to it, so it outlives this function.
std::unique_ptr<Command> newDamCommand() {
  auto opts = std::make_shared<apiOptions>();
  auto group = std::make_unique<Command>("dam", "Manage DAM binaries");
  addAPIFlags(*group, &opts->baseURL, &opts->token);

  {
    struct uploadFlags {
      std::string folder, title;
    };
    auto upload = std::make_unique<Command>("upload FILE",
                                            "Upload a new DAM asset through the signed blob flow");
    auto flags = std::make_shared<uploadFlags>();
    upload->setArgs(ExactArgs(1));
    upload->stringFlag(&flags->folder, "folder", 0, "/", "DAM folder path");
    upload->stringFlag(&flags->title, "title", 0, "",
                       "reserved; edit editorial.json through the commit engine");
    upload->setRun([opts, flags](Context& ctx, Command&, const std::vector<std::string>& args,
                                 IO& io) -> Status {
      // Refused before the upload starts, so a rejected title leaves nothing behind. A title of
      // only spaces trims to empty and is accepted as if not given.
      if (!TrimASCIISpace(flags->title).empty()) {
        return Fail(NewError(
            "metadata fields are edited through commit-engine files; title is not supported here"));
      }
      // A new asset has no ID yet, so the ID is empty and the folder is passed with "initial".
      // withWaitNotice is called here, at run time, because opts gets its final values only once
      // the flags are parsed.
      auto done = hostedapi::damUploadFile(ctx, withWaitNotice(*opts, io), "", args[0],
                                           flags->folder, "initial");
      if (!done) return Fail(done.error());
      return printAPIBody(io, done->contentType, done->body);
    });
    group->add(std::move(upload));
  }
  {
    auto version = std::make_unique<Command>("upload-version ASSET_ID FILE",
                                             "Upload a new immutable binary version");
    version->setArgs(ExactArgs(2));
    version->setRun([opts](Context& ctx, Command&, const std::vector<std::string>& args,
                           IO& io) -> Status {
      auto done =
          hostedapi::damUploadFile(ctx, withWaitNotice(*opts, io), args[0], args[1], "", "version");
      if (!done) return Fail(done.error());
      return printAPIBody(io, done->contentType, done->body);
    });
    group->add(std::move(version));
  }
  {
    auto download = std::make_unique<Command>("download ASSET_ID", "Download a DAM asset original");
    // A lone string needs no struct, but still needs shared ownership: the flag keeps a raw
    // pointer to it, and the callback reads it later.
    auto out = std::make_shared<std::string>();
    download->setArgs(ExactArgs(1));
    download->stringFlag(out.get(), "out", 0, "", "output file path");
    download->setRun(
        [opts, out](Context& ctx, Command&, const std::vector<std::string>& args, IO& io) {
          return hostedapi::damDownload(ctx, withWaitNotice(*opts, io), args[0], *out, io.out);
        });
    group->add(std::move(download));
  }
  return group;
}

}  // namespace ozt::cmd
