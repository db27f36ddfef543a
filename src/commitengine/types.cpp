#include "commitengine/types.h"

#include <fmt/format.h>

namespace ozt::commitengine {

CommitSummary Commit::Summary() const {
  return CommitSummary{ID, Kind, ParentCommitIDs, Branch, Message, AuthoredAt};
}

std::string Commit::FirstParent() const {
  if (!ParentCommitIDs || ParentCommitIDs->empty()) return {};
  return ParentCommitIDs->front();
}

// ---- Encoding ----

namespace {

void optString(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void stringIfSet(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.key(key).string(v);
}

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

Result<std::string> EncodeCommit(const Commit& c) {
  auto authored = FormatTime(c.AuthoredAt);
  if (!authored) return Fail(authored.error());
  json::Writer w;
  w.beginObject();
  w.key("schema_version").integer(c.SchemaVersion);
  w.key("object_type").string(c.ObjectType);
  if (!c.ID.empty()) w.key("id").string(c.ID);
  w.key("repo_id").string(c.RepoID);
  w.key("kind").string(c.Kind);
  w.key("parent_commit_ids");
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

Result<json::Value> CommitValue(const Commit& c, bool withID) {
  auto authored = FormatTime(c.AuthoredAt);
  if (!authored) return Fail(authored.error());
  json::Object o;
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

// Reads members of one stored object into record fields; the first type mismatch is kept
// and ends the decoding.
class Decoder {
 public:
  explicit Decoder(std::string record) : record_(std::move(record)) {}

  bool failed() const { return error_.has_value(); }
  Error error() const { return *error_; }

  // The members of `v` when it is an object; nullptr (and nothing to read) for null.
  const json::Object* object(const json::Value* v, std::string_view key) {
    if (v == nullptr || v->isNull()) return nullptr;
    if (!v->isObject()) {
      mismatch(key, "object", *v);
      return nullptr;
    }
    return &v->asObject();
  }

  void str(const json::Object& o, std::string_view key, std::string& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->isNull()) return;
    if (!v->isString()) return mismatch(key, "string", *v);
    out = v->asString();
  }

  void optStr(const json::Object& o, std::string_view key, std::optional<std::string>& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->isNull()) return;
    if (!v->isString()) return mismatch(key, "string", *v);
    out = v->asString();
  }

  void integer(const json::Object& o, std::string_view key, int64_t& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->isNull()) return;
    if (!v->isNumber()) return mismatch(key, "integer", *v);
    auto i = v->asInt64();
    if (!i) return fail(fmt::format("{}: expected integer, got {}", Quote(key), v->numberLiteral()));
    out = *i;
  }

  void time(const json::Object& o, std::string_view key, Time& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->isNull()) return;
    if (!v->isString()) return mismatch(key, "string", *v);
    auto t = ParseTime(v->asString());
    if (!t) return fail(fmt::format("{}: {}", Quote(key), t.error().text()));
    out = *t;
  }

  void strList(const json::Object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->isNull()) return;
    if (!v->isArray()) return mismatch(key, "array", *v);
    std::vector<std::string> items;
    items.reserve(v->asArray().size());
    for (const json::Value& item : v->asArray()) {
      if (item.isNull()) {
        items.emplace_back();
        continue;
      }
      if (!item.isString()) return mismatch(key, "string", item);
      items.push_back(item.asString());
    }
    out = std::move(items);
  }

  void anyObject(const json::Object& o, std::string_view key, std::optional<json::Object>& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->isNull()) return;
    if (!v->isObject()) return mismatch(key, "object", *v);
    out = v->asObject();
  }

  void fail(std::string message) {
    if (!error_) error_ = NewError(fmt::format("decode {}: {}", record_, message));
  }

  void mismatch(std::string_view key, std::string_view want, const json::Value& got) {
    fail(fmt::format("{}: expected {}, got {}", Quote(key), want, json::TypeName(got.type())));
  }

 private:
  std::string record_;
  std::optional<Error> error_;
};

void decodeDelta(Decoder& d, const json::Object& o, Delta& out) {
  d.str(o, "op", out.Op);
  d.str(o, "path", out.Path);
  d.optStr(o, "expected_hash", out.ExpectedHash);
  d.optStr(o, "after_hash", out.AfterHash);
}

void decodeSource(Decoder& d, const json::Object& o, Source& out) {
  d.str(o, "branch", out.Branch);
  d.str(o, "base_commit_id", out.BaseCommitID);
  d.str(o, "head_commit_id", out.HeadCommitID);
  std::optional<std::vector<std::string>> ids;
  d.strList(o, "commit_ids", ids);
  if (ids) out.CommitIDs = std::move(*ids);
  d.str(o, "reverted_commit_id", out.RevertedCommitID);
  d.str(o, "old_base_commit_id", out.OldBaseCommitID);
  d.str(o, "new_base_commit_id", out.NewBaseCommitID);
  d.str(o, "old_head_commit_id", out.OldHeadCommitID);
  d.str(o, "rewritten_from_commit_id", out.RewrittenFromCommitID);
}

}  // namespace

Result<Commit> DecodeCommit(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  Decoder d("commit");
  Commit c;
  const json::Object* o = d.object(&*parsed, "commit");
  if (o != nullptr) {
    d.integer(*o, "schema_version", c.SchemaVersion);
    d.str(*o, "object_type", c.ObjectType);
    d.str(*o, "id", c.ID);
    d.str(*o, "repo_id", c.RepoID);
    d.str(*o, "kind", c.Kind);
    d.strList(*o, "parent_commit_ids", c.ParentCommitIDs);
    d.optStr(*o, "base_commit_id", c.BaseCommitID);
    d.time(*o, "authored_at", c.AuthoredAt);
    d.str(*o, "branch", c.Branch);
    d.str(*o, "message", c.Message);
    if (const json::Object* audit = d.object(o->find("audit"), "audit")) {
      d.str(*audit, "actor_id", c.Audit.ActorID);
      d.str(*audit, "user_id", c.Audit.UserID);
      d.str(*audit, "operation_id", c.Audit.OperationID);
      d.str(*audit, "command_id", c.Audit.CommandID);
      d.str(*audit, "correlation_id", c.Audit.CorrelationID);
      d.anyObject(*audit, "metadata", c.Audit.Metadata);
    }
    if (const json::Value* deltas = o->find("deltas"); deltas != nullptr && !deltas->isNull()) {
      if (!deltas->isArray()) {
        d.mismatch("deltas", "array", *deltas);
      } else {
        std::vector<Delta> list;
        list.reserve(deltas->asArray().size());
        for (const json::Value& item : deltas->asArray()) {
          Delta delta;
          if (const json::Object* m = d.object(&item, "deltas")) decodeDelta(d, *m, delta);
          list.push_back(std::move(delta));
        }
        c.Deltas = std::move(list);
      }
    }
    if (const json::Object* source = d.object(o->find("source"), "source")) {
      c.Source.emplace();
      decodeSource(d, *source, *c.Source);
    }
    d.optStr(*o, "tree_hash_after", c.TreeHashAfter);
  }
  if (d.failed()) return Fail(d.error());
  return c;
}

Result<BranchRef> DecodeBranchRef(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  Decoder d("branch ref");
  BranchRef r;
  if (const json::Object* o = d.object(&*parsed, "ref")) {
    d.integer(*o, "schema_version", r.SchemaVersion);
    d.str(*o, "object_type", r.ObjectType);
    d.str(*o, "repo_id", r.RepoID);
    d.str(*o, "name", r.Name);
    d.str(*o, "head_commit_id", r.HeadCommitID);
    d.str(*o, "base_commit_id", r.BaseCommitID);
    d.optStr(*o, "source_branch", r.SourceBranch);
    d.str(*o, "status", r.Status);
    d.optStr(*o, "landing_id", r.LandingID);
    d.integer(*o, "version", r.Version);
    d.time(*o, "created_at", r.CreatedAt);
    d.time(*o, "updated_at", r.UpdatedAt);
  }
  if (d.failed()) return Fail(d.error());
  return r;
}

}  // namespace ozt::commitengine
