# Embeds the official JSON Schema meta-schemas (metaschemas/) into ozt_platform: a generated
# .cpp holds each document as a raw string literal, keyed by its "$id", so the validator
# never reads them from disk.
file(GLOB_RECURSE OZT_METASCHEMA_FILES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/metaschemas/*.json)
set(OZT_METASCHEMA_CPP ${CMAKE_CURRENT_BINARY_DIR}/jsonschema_metaschemas.cpp)
add_custom_command(
  OUTPUT ${OZT_METASCHEMA_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${OZT_METASCHEMA_CPP}
          -DINPUT_DIR=${CMAKE_CURRENT_LIST_DIR}/metaschemas
          -P ${CMAKE_CURRENT_LIST_DIR}/gen_metaschemas.cmake
  DEPENDS ${OZT_METASCHEMA_FILES} ${CMAKE_CURRENT_LIST_DIR}/gen_metaschemas.cmake
  COMMENT "Embedding JSON Schema meta-schemas"
  VERBATIM)
target_sources(ozt_platform PRIVATE ${OZT_METASCHEMA_CPP})
