#include "derivative/local_store.h"

#include <filesystem>

#include "storage/errors.h"

namespace ozt::derivative {

namespace stdfs = std::filesystem;

namespace {

Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  if (ec) return Fail(NewError(ec.message()));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A source key is a path from a DAM record: besides the store's own lexical check, refuse
// one that reaches outside its root through a symbolic link.
Status checkInsideRoot(const std::string& root, std::string_view key) {
  std::error_code ec;
  stdfs::path realRoot = stdfs::weakly_canonical(root, ec);
  if (ec) return {};
  stdfs::path realPath = stdfs::weakly_canonical(stdfs::path(root) / std::string(key), ec);
  if (ec) return {};
  auto rel = realPath.lexically_relative(realRoot);
  if (rel.empty() || *rel.begin() == "..") {
    return Fail(
        errors::ValidationErr("render.localDerivativeStore.GetObject", "key escapes store root"));
  }
  return {};
}

}  // namespace

bool isDerivativeKey(std::string_view key) { return key.starts_with(".corvane-dam/derivatives/"); }

Result<storage::GetResult> localDerivativeStore::GetObject(Context& ctx, std::string_view key,
                                                           const storage::GetOptions& options) {
  if (auto inside = checkInsideRoot(output.Root(), key); !inside) return Fail(inside.error());
  auto got = output.GetObject(ctx, key, options);
  if (got || !Is(got.error(), errors::ErrNotFound())) return got;
  if (auto inside = checkInsideRoot(source.Root(), key); !inside) return Fail(inside.error());
  return source.GetObject(ctx, key, options);
}

Result<storage::ObjectInfo> localDerivativeStore::HeadObject(Context& ctx, std::string_view key) {
  auto info = output.HeadObject(ctx, key);
  if (info || !Is(info.error(), errors::ErrNotFound())) return info;
  if (isDerivativeKey(key)) return info;
  return source.HeadObject(ctx, key);
}

Result<storage::PutResult> localDerivativeStore::PutObject(Context& ctx, std::string_view key,
                                                           storage::Reader* body,
                                                           const storage::PutOptions& options) {
  return output.PutObject(ctx, key, body, options);
}

Result<std::shared_ptr<localDerivativeStore>> NewLocalDerivativeStore(
    const std::string& contentRoot, const std::string& outputRoot) {
  if (contentRoot.empty()) {
    return Fail(NewError("content root is required for local derivative store"));
  }
  auto source = absolutePath(contentRoot);
  if (!source) return Fail(Errorf("resolve content root: {}", source.error()));
  auto output = absolutePath(outputRoot.empty() ? contentRoot : outputRoot);
  if (!output) return Fail(Errorf("resolve derivative output root: {}", output.error()));
  return std::make_shared<localDerivativeStore>(*source, *output);
}

}  // namespace ozt::derivative
