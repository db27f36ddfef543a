/*
 * Converts commits, branch refs and conflicts to JSON, and reads commits and refs back. Commits
 * have two encoders, one writing text directly and one building a json::Value, and a member added
 * to one needs adding to the other and to DecodeCommit. The encoders keep null, empty and left-out
 * members apart, because each is different text. Decoding runs through one RecordDecoder per
 * document, which gathers failures from nested records and is asked for its verdict once, at the
 * end.
 */
#include "commitengine/types.h"

#include <fmt/format.h>

#include "platform/json_record.h"

namespace ozt::commitengine {

// The values are given by position, so their order here must follow the order of CommitSummary's
// members.
CommitSummary Commit::Summary() const {
  return CommitSummary{ID, Kind, ParentCommitIDs, Branch, Message, AuthoredAt};
}

// An unset parent list and an empty one both give "", so callers can test for a parentless commit
// with empty(). In a list of several parents the order matters, because only the front one is
// returned.
std::string Commit::FirstParent() const {
  if (!ParentCommitIDs || ParentCommitIDs->empty()) return {};
  return ParentCommitIDs->front();
}

// ---- Encoding ----

namespace {

// Keeps the member in the record even without a value, as null. An optional that holds "" is
// written as "", so the two stay distinct.
void optString(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// Leaves out the whole member, key included, when the value is empty. Use it only where empty and
// absent mean the same, since the text cannot tell them apart.
void stringIfSet(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.key(key).string(v);
}

// A Source with nothing set comes out as {}, which differs from the null EncodeCommit writes when
// there is no Source at all.
void writeSource(json::Writer& w, const Source& s) {
  w.beginObject();
  stringIfSet(w, "branch", s.Branch);
  stringIfSet(w, "base_commit_id", s.BaseCommitID);
  stringIfSet(w, "head_commit_id", s.HeadCommitID);
  if (!s.CommitIDs.empty()) {
    w.key("commit_ids").beginArray();
    for (const auto& id : s.CommitIDs) w.string(id);
    w.endArray();
  }
  stringIfSet(w, "reverted_commit_id", s.RevertedCommitID);
  stringIfSet(w, "old_base_commit_id", s.OldBaseCommitID);
  stringIfSet(w, "new_base_commit_id", s.NewBaseCommitID);
  stringIfSet(w, "old_head_commit_id", s.OldHeadCommitID);
  stringIfSet(w, "rewritten_from_commit_id", s.RewrittenFromCommitID);
  w.endObject();
}

json::Value optStringValue(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value();
}

}  // namespace

// The time is formatted before any writing, as it is the one step here that can fail. Members
// appear in the order of the calls below, so moving a line changes the stored text.
Result<std::string> EncodeCommit(const Commit& c) {
  auto authored = FormatTime(c.AuthoredAt);
  if (!authored) return Fail(authored.error());
  json::Writer w;
  w.beginObject();
  w.key("schema_version").integer(c.SchemaVersion);
  w.key("object_type").string(c.ObjectType);
  // A commit that has no ID yet is encoded without the member rather than with an empty string.
  if (!c.ID.empty()) w.key("id").string(c.ID);
  w.key("repo_id").string(c.RepoID);
  w.key("kind").string(c.Kind);
  w.key("parent_commit_ids");
  // An unset list is written as null and an empty one as []. Merging the two would change the text
  // of a commit that is decoded and encoded again.
  if (c.ParentCommitIDs) {
    w.beginArray();
    for (const auto& id : *c.ParentCommitIDs) w.string(id);
    w.endArray();
  } else {
    w.null();
  }
  optString(w, "base_commit_id", c.BaseCommitID);
  w.key("authored_at").string(*authored);
  w.key("branch").string(c.Branch);
  w.key("message").string(c.Message);
  w.key("audit").beginObject();
  w.key("actor_id").string(c.Audit.ActorID);
  w.key("user_id").string(c.Audit.UserID);
  w.key("operation_id").string(c.Audit.OperationID);
  w.key("command_id").string(c.Audit.CommandID);
  w.key("correlation_id").string(c.Audit.CorrelationID);
  w.key("metadata");
  if (c.Audit.Metadata) {
    w.value(json::Value(*c.Audit.Metadata));
  } else {
    w.null();
  }
  w.endObject();
  w.key("deltas");
  if (c.Deltas) {
    w.beginArray();
    for (const Delta& d : *c.Deltas) {
      w.beginObject();
      w.key("op").string(d.Op);
      w.key("path").string(d.Path);
      optString(w, "expected_hash", d.ExpectedHash);
      optString(w, "after_hash", d.AfterHash);
      w.endObject();
    }
    w.endArray();
  } else {
    w.null();
  }
  w.key("source");
  if (c.Source) {
    writeSource(w, *c.Source);
  } else {
    w.null();
  }
  optString(w, "tree_hash_after", c.TreeHashAfter);
  w.endObject();
  return w.take();
}

// Builds the same members as EncodeCommit, under the same rules for null and left-out values. With
// withID false the ID is left out even when it is set, which gives the commit's content apart from
// its own name.
Result<json::Value> CommitValue(const Commit& c, bool withID) {
  auto authored = FormatTime(c.AuthoredAt);
  if (!authored) return Fail(authored.error());
  json::Object o;
  // Fourteen is the count of top-level members when the ID is included.
  o.reserve(14);
  o.set("schema_version", json::Value(c.SchemaVersion));
  o.set("object_type", c.ObjectType);
  if (withID && !c.ID.empty()) o.set("id", c.ID);
  o.set("repo_id", c.RepoID);
  o.set("kind", c.Kind);
  if (c.ParentCommitIDs) {
    json::Array parents;
    parents.reserve(c.ParentCommitIDs->size());
    for (const auto& id : *c.ParentCommitIDs) parents.emplace_back(id);
    o.set("parent_commit_ids", std::move(parents));
  } else {
    o.set("parent_commit_ids", nullptr);
  }
  o.set("base_commit_id", optStringValue(c.BaseCommitID));
  o.set("authored_at", std::move(*authored));
  o.set("branch", c.Branch);
  o.set("message", c.Message);
  json::Object audit;
  audit.set("actor_id", c.Audit.ActorID);
  audit.set("user_id", c.Audit.UserID);
  audit.set("operation_id", c.Audit.OperationID);
  audit.set("command_id", c.Audit.CommandID);
  audit.set("correlation_id", c.Audit.CorrelationID);
  audit.set("metadata", c.Audit.Metadata ? json::Value(*c.Audit.Metadata) : json::Value());
  o.set("audit", std::move(audit));
  if (c.Deltas) {
    json::Array deltas;
    deltas.reserve(c.Deltas->size());
    for (const Delta& d : *c.Deltas) {
      json::Object m;
      m.reserve(4);
      // The members go in by alphabetical order of their names, while EncodeCommit writes op and
      // path first. The two forms agree in content, not in the order in which members are added.
      m.set("after_hash", optStringValue(d.AfterHash));
      m.set("expected_hash", optStringValue(d.ExpectedHash));
      m.set("op", d.Op);
      m.set("path", d.Path);
      deltas.emplace_back(std::move(m));
    }
    o.set("deltas", std::move(deltas));
  } else {
    o.set("deltas", nullptr);
  }
  if (c.Source) {
    const Source& s = *c.Source;
    json::Object m;
    // The counterpart of stringIfSet: an empty string adds no member. It holds a reference to `m`,
    // so it must not be used after `m` is moved into the commit below.
    auto setIf = [&m](const char* key, const std::string& v) {
      if (!v.empty()) m.set(key, v);
    };
    setIf("branch", s.Branch);
    setIf("base_commit_id", s.BaseCommitID);
    setIf("head_commit_id", s.HeadCommitID);
    if (!s.CommitIDs.empty()) {
      json::Array ids;
      for (const auto& id : s.CommitIDs) ids.emplace_back(id);
      m.set("commit_ids", std::move(ids));
    }
    setIf("reverted_commit_id", s.RevertedCommitID);
    setIf("old_base_commit_id", s.OldBaseCommitID);
    setIf("new_base_commit_id", s.NewBaseCommitID);
    setIf("old_head_commit_id", s.OldHeadCommitID);
    setIf("rewritten_from_commit_id", s.RewrittenFromCommitID);
    o.set("source", std::move(m));
  } else {
    o.set("source", nullptr);
  }
  o.set("tree_hash_after", optStringValue(c.TreeHashAfter));
  return json::Value(std::move(o));
}

// Both times are formatted before the writer starts, so a year out of range in either gives an
// error and no partial text. Only the source branch and landing ID can be null; an empty base
// commit ID is written as "".
Result<std::string> EncodeBranchRef(const BranchRef& r) {
  auto created = FormatTime(r.CreatedAt);
  if (!created) return Fail(created.error());
  auto updated = FormatTime(r.UpdatedAt);
  if (!updated) return Fail(updated.error());
  json::Writer w;
  w.beginObject();
  w.key("schema_version").integer(r.SchemaVersion);
  w.key("object_type").string(r.ObjectType);
  w.key("repo_id").string(r.RepoID);
  w.key("name").string(r.Name);
  w.key("head_commit_id").string(r.HeadCommitID);
  w.key("base_commit_id").string(r.BaseCommitID);
  optString(w, "source_branch", r.SourceBranch);
  w.key("status").string(r.Status);
  optString(w, "landing_id", r.LandingID);
  w.key("version").integer(r.Version);
  w.key("created_at").string(*created);
  w.key("updated_at").string(*updated);
  w.endObject();
  return w.take();
}

// Returns plain text rather than a Result because it formats no time and so has no failure to
// report. A side without a hash is left out, so a conflict with only a target hash holds just path
// and target_hash.
std::string EncodeConflict(const Conflict& c) {
  json::Writer w;
  w.beginObject();
  w.key("path").string(c.Path);
  stringIfSet(w, "base_hash", c.BaseHash);
  stringIfSet(w, "source_hash", c.SourceHash);
  stringIfSet(w, "target_hash", c.TargetHash);
  w.endObject();
  return w.take();
}

// ---- Decoding ----

namespace {

// The stored text as one record named `type`; the first mismatch is reported as
// "decode <what>: <mismatch>".
void decodeDelta(json::RecordReader& r, Delta& out) {
  r.text("op", out.Op);
  r.text("path", out.Path);
  r.text("expected_hash", out.ExpectedHash);
  r.text("after_hash", out.AfterHash);
}

void decodeSource(json::RecordReader& r, Source& out) {
  r.text("branch", out.Branch);
  r.text("base_commit_id", out.BaseCommitID);
  r.text("head_commit_id", out.HeadCommitID);
  r.textList("commit_ids", out.CommitIDs);
  r.text("reverted_commit_id", out.RevertedCommitID);
  r.text("old_base_commit_id", out.OldBaseCommitID);
  r.text("new_base_commit_id", out.NewBaseCommitID);
  r.text("old_head_commit_id", out.OldHeadCommitID);
  r.text("rewritten_from_commit_id", out.RewrittenFromCommitID);
}

// An RFC 3339 time member.
void decodeTime(json::RecordDecoder& d, json::RecordReader& r, std::string_view key, Time& out) {
  const json::Value* v = r.any(key);
  // Without a value to read, `out` keeps what it had, which for a fresh record is Time's default
  // of year 1.
  if (v == nullptr) return;
  if (!v->isString()) return r.mismatch(key, *v, "time.Time");
  auto t = ParseTime(v->asString());
  // The record's type and the key lead the message, as in "Commit.authored_at: invalid RFC 3339
  // time ...", so a bad time can be told from the others in the same record.
  if (!t) return d.fail(Errorf("{}.{}: {}", r.type(), key, t.error()));
  out = *t;
}

}  // namespace

// A syntax error is returned as json::Parse gave it; failures in the record's shape get the
// "decode commit" prefix. Members are filled in before the decoder is checked, so the half-filled
// commit must not leave this function until d.ok() has passed.
Result<Commit> DecodeCommit(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  json::RecordDecoder d;
  Commit c;
  if (json::RecordReader r = d.record(*parsed, "Commit")) {
    r.integer("schema_version", c.SchemaVersion);
    r.text("object_type", c.ObjectType);
    r.text("id", c.ID);
    r.text("repo_id", c.RepoID);
    r.text("kind", c.Kind);
    r.textList("parent_commit_ids", c.ParentCommitIDs);
    r.text("base_commit_id", c.BaseCommitID);
    decodeTime(d, r, "authored_at", c.AuthoredAt);
    r.text("branch", c.Branch);
    r.text("message", c.Message);
    if (json::RecordReader audit = r.record("audit", "Audit")) {
      audit.text("actor_id", c.Audit.ActorID);
      audit.text("user_id", c.Audit.UserID);
      audit.text("operation_id", c.Audit.OperationID);
      audit.text("command_id", c.Audit.CommandID);
      audit.text("correlation_id", c.Audit.CorrelationID);
      // The object is copied, so the commit does not depend on `parsed`, which ends with this
      // function. With nothing to copy, Metadata stays unset and encodes as null again.
      if (const json::Object* metadata = audit.map("metadata", "map[string]any")) {
        c.Audit.Metadata = *metadata;
      }
    }
    if (const json::Array* deltas = r.list("deltas", "[]Delta")) {
      std::vector<Delta> list;
      list.reserve(deltas->size());
      for (const json::Value& item : *deltas) {
        Delta delta;
        if (json::RecordReader m = r.item("deltas", item, "Delta")) decodeDelta(m, delta);
        // The delta is added even when the item gave no reader, so the list stays as long as the
        // array. Whether it is ever returned is settled by the d.ok() test at the end.
        list.push_back(std::move(delta));
      }
      // Set for an empty array as well, so that [] does not turn into null when the commit is
      // encoded again.
      c.Deltas = std::move(list);
    }
    if (json::RecordReader source = r.record("source", "Source")) {
      // Creates the Source before its members are read, so a record without members still counts
      // as present and encodes as {}.
      c.Source.emplace();
      decodeSource(source, *c.Source);
    }
    r.text("tree_hash_after", c.TreeHashAfter);
  }
  if (!d.ok()) return Fail(Errorf("decode commit: {}", d.error()));
  return c;
}

// Follows DecodeCommit's pattern: fill the record, then ask the decoder once. The two decodeTime
// calls share `d` with the reader, so a bad time fails the ref just as a mismatched member does.
Result<BranchRef> DecodeBranchRef(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  json::RecordDecoder d;
  BranchRef b;
  if (json::RecordReader r = d.record(*parsed, "BranchRef")) {
    r.integer("schema_version", b.SchemaVersion);
    r.text("object_type", b.ObjectType);
    r.text("repo_id", b.RepoID);
    r.text("name", b.Name);
    r.text("head_commit_id", b.HeadCommitID);
    r.text("base_commit_id", b.BaseCommitID);
    r.text("source_branch", b.SourceBranch);
    r.text("status", b.Status);
    r.text("landing_id", b.LandingID);
    r.integer("version", b.Version);
    decodeTime(d, r, "created_at", b.CreatedAt);
    decodeTime(d, r, "updated_at", b.UpdatedAt);
  }
  if (!d.ok()) return Fail(Errorf("decode branch ref: {}", d.error()));
  return b;
}

}  // namespace ozt::commitengine
