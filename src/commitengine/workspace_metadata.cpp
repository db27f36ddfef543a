/*
 * Turns a WorkspaceMetadata record into a JSON object and back. Writing formats both times first
 * and reports a failure through a Status, which the string-returning wrapper checks before it
 * takes the text. Reading gathers member errors in one decoder and parses the two time texts as
 * its last step.
 */
#include "commitengine/workspace_metadata.h"

#include "platform/json_record.h"

namespace ozt::commitengine {

void WriteWorkspaceMetadataTo(json::Writer& w, const WorkspaceMetadata& r, Status& status) {
  // Both times are formatted before the object is opened, so a failure leaves nothing half written
  // in w.
  auto created = FormatTime(r.CreatedAt);
  auto updated = FormatTime(r.UpdatedAt);
  if (!created || !updated) {
    // An error that is already in status is kept; only an ok status takes this one.
    if (status) status = Fail(!created ? created.error() : updated.error());
    return;
  }
  w.beginObject();
  w.key("schema_version").integer(r.SchemaVersion);
  w.key("object_type").string(r.ObjectType);
  w.key("repo_id").string(r.RepoID);
  w.key("engine_branch").string(r.EngineBranch);
  w.key("expected_engine_head").string(r.ExpectedEngineHead);
  w.key("target_branch").string(r.TargetBranch);
  w.key("target_head_at_start").string(r.TargetHeadAtStart);
  w.key("projection_type").string(r.ProjectionType);
  w.key("baseline_ref").string(r.BaselineRef);
  w.key("work_ref").string(r.WorkRef);
  w.key("included_paths");
  // A present but empty list becomes [], which stays distinct from the null of an absent one.
  if (r.IncludedPaths) {
    w.beginArray();
    for (const auto& p : *r.IncludedPaths) w.string(p);
    w.endArray();
  } else {
    w.null();
  }
  w.key("created_at").string(*created);
  w.key("updated_at").string(*updated);
  w.endObject();
}

Result<std::string> WriteWorkspaceMetadataJSON(const WorkspaceMetadata& record, int indent) {
  json::Writer w(json::WriteOptions{.indent = indent});
  Status status;
  WriteWorkspaceMetadataTo(w, record, status);
  if (!status) return Fail(status.error());
  return w.take();
}

Result<WorkspaceMetadata> ReadWorkspaceMetadataJSON(const json::Value& value) {
  WorkspaceMetadata r;
  json::RecordDecoder d;
  json::RecordReader m = d.record(value, "WorkspaceMetadata");
  m.integer("schema_version", r.SchemaVersion);
  m.text("object_type", r.ObjectType);
  m.text("repo_id", r.RepoID);
  m.text("engine_branch", r.EngineBranch);
  m.text("expected_engine_head", r.ExpectedEngineHead);
  m.text("target_branch", r.TargetBranch);
  m.text("target_head_at_start", r.TargetHeadAtStart);
  m.text("projection_type", r.ProjectionType);
  m.text("baseline_ref", r.BaselineRef);
  m.text("work_ref", r.WorkRef);
  m.textList("included_paths", r.IncludedPaths);
  std::string created, updated;
  m.text("created_at", created);
  m.text("updated_at", updated);
  // Checked before the times are parsed, so a decoding error is reported ahead of a bad time text.
  if (!d.ok()) return Fail(d.error());
  for (auto [text, out] : {std::pair{&created, &r.CreatedAt}, std::pair{&updated, &r.UpdatedAt}}) {
    // An absent or empty time text is no error; the field keeps its default Time.
    if (text->empty()) continue;
    auto t = ParseTime(*text);
    if (!t) return Fail(t.error());
    *out = *t;
  }
  return r;
}

}  // namespace ozt::commitengine
