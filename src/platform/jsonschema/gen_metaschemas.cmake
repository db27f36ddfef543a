# cmake -DOUTPUT=<file.cpp> -DINPUT_DIR=<dir> -P gen_metaschemas.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false ${INPUT_DIR}/*.json)
list(SORT files)
set(body "")
foreach(file IN LISTS files)
  file(READ ${file} text)
  string(JSON id ERROR_VARIABLE err GET "${text}" "$id")
  if(err)
    string(JSON id GET "${text}" "id")
  endif()
  string(REGEX REPLACE "#$" "" id "${id}")
  string(FIND "${text}" ")ozt_meta\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw string delimiter")
  endif()
  string(APPEND body "      {\"${id}\", R\"ozt_meta(${text})ozt_meta\"},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from metaschemas/ by gen_metaschemas.cmake; do not edit.
#include \"platform/jsonschema/internal.h\"

namespace ozt::jsonschema::detail {

const std::vector<EmbeddedDocument>& EmbeddedMetaSchemas() {
  static const std::vector<EmbeddedDocument> kDocuments = {
${body}  };
  return kDocuments;
}

}  // namespace ozt::jsonschema::detail
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
