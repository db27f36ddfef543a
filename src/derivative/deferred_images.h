// DeferredImages: the image work of a whole build, gathered while payloads are planned and
// done in one go. A derivative's key and its record in the payload come from the source's
// identity, the slot and the planner's rules, never from pixels, so every payload can be
// planned (and written) first; the objects still missing are then made with each source
// decoded once for the whole build, whichever payloads share it.
//
// Completing, for the objects first needed by the payloads below a bound:
//   1. look each derivative up in the remote cache, when there is one (several at a time);
//      an original is never taken from it: its bytes are the stored file, which the build
//      has at hand and has hashed already, so a download could only add doubt;
//   2. copy the pass-through originals;
//   3. render the WebP derivatives still missing, grouped by source, on every core, within
//      the decoded-pixel budget (render_batch);
// every derivative made locally is written to the store and queued for upload. Every stored
// file read must still have the SHA-256 its objects' keys were made from. A failure is
// reported for the first payload, in listing order, whose objects failed; objects already
// written stay (their keys are content-addressed), and each is written whole or not at all.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "derivative/object_store.h"
#include "derivative/pins.h"
#include "platform/context.h"
#include "platform/error.h"
#include "storage/object_store.h"

namespace ozt::derivative {

class RemoteCache;

// One object the build has to make.
struct PendingObject {
  // The record as planned; SHA256 and ByteSize are filled in once the object is made.
  DerivativeInfo Info;
  // Put options and metadata, without the length and "output-sha256" of the bytes.
  storage::PutOptions Options;
  std::string SourceKey;
  // The SHA-256 its key was made from (lower-case hex; empty when the demand had none): the
  // stored file must still have it when it is read.
  std::string SourceSHA256;
  // For "load source for asset %s".
  std::string AssetID;
  size_t Payload = 0;  // the first payload, in listing order, that needs it
  bool Passthrough = false;
  bool Done = false;
};

struct ImageWorkFailure {
  size_t Payload = 0;
  Error Cause;
};

struct DeferredImagesSettings {
  float Quality = 82;
  int Threads = 0;            // image workers; 0: one per core
  size_t MaxSourceBytes = 0;  // decoded-pixel budget; 0: the render default
  RemoteCache* Remote = nullptr;
  std::function<void()> OnDecoded;
  std::function<void()> OnMade;        // a derivative encoded or an original copied
  std::function<void()> OnDownloaded;  // an object taken from the remote cache
};

class DeferredImages {
 public:
  DeferredImages(std::shared_ptr<ObjectStore> store, DeferredImagesSettings settings);

  DeferredImagesSettings& Settings() { return settings_; }

  // Planning, from one thread. Find gives an object still to be made; Add notes one (again,
  // when one made earlier went missing from the store).
  const PendingObject* Find(std::string_view key) const;
  void Add(PendingObject object);
  // Forgets the objects not made yet that payloads from `payload` on asked for.
  void Drop(size_t payload);
  // What the store said of objects the planner found there: a logo on every page is looked
  // up once per build, not once per page. Planning only, and only until the next Complete;
  // nothing but the build writes its output while it runs.
  const storage::ObjectInfo* FoundInStore(std::string_view key) const;
  void NoteFoundInStore(const storage::ObjectInfo& info);

  // Makes every object first needed by a payload below `payloads`; waits for the uploads
  // queued so far. Returns the failure of the lowest payload, if any.
  std::optional<ImageWorkFailure> Complete(Context& ctx, size_t payloads);

  // Gives the derivatives of `manifest` made by this build their SHA-256 and size.
  void FillManifest(AssetPinManifest& manifest) const;

  int64_t Decoded() const { return decoded_; }
  int64_t Encoded() const { return encoded_; }
  int64_t Downloaded() const { return downloaded_; }

 private:
  Status writeMade(Context& ctx, PendingObject& object, std::string bytes, bool upload);

  std::shared_ptr<ObjectStore> store_;
  DeferredImagesSettings settings_;
  std::deque<PendingObject> objects_;
  std::map<std::string, size_t, std::less<>> byKey_;
  std::map<std::string, storage::ObjectInfo, std::less<>> found_;
  std::atomic<int64_t> decoded_{0}, encoded_{0}, downloaded_{0};
};

}  // namespace ozt::derivative
