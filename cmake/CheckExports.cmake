# Run as a test: cmake -DLIBRARY=... -DHEADER_DIR=... -DNM=... -P CheckExports.cmake
# Compares what the shared library exports with what the public headers declare, both ways,
# and checks that no function declaration in a public header lacks FX_API.
include(${CMAKE_CURRENT_LIST_DIR}/Exports.cmake)
file(GLOB headers ${HEADER_DIR}/*.h)

set(problems "")
foreach(header IN LISTS headers)
  file(STRINGS ${header} lines)
  foreach(line IN LISTS lines)
    # A declaration at the start of a line that is neither a type, a macro nor the
    # application's own entry must be marked public.
    if(line MATCHES "^[A-Za-z_][A-Za-z0-9_ *]*[ *][A-Za-z_][A-Za-z0-9_]* *\\("
       AND NOT line MATCHES "^(FX_API|typedef|extern|struct|enum|union|static|#)")
      list(APPEND problems "not marked FX_API in ${header}: ${line}")
    endif()
  endforeach()
endforeach()

fendralix_public_names(declared ${headers})
list(APPEND declared main)
list(SORT declared)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(exported "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) ([^@ ]+)")
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    # The version node itself shows up as an absolute symbol.
    if(kind STREQUAL "A")
      continue()
    endif()
    list(APPEND exported ${name})
  endif()
endforeach()
list(SORT exported)

set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
foreach(name IN LISTS missing)
  list(APPEND problems "declared but not exported: ${name}")
endforeach()
foreach(name IN LISTS extra)
  list(APPEND problems "exported but not declared: ${name}")
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH exported count)
message(STATUS "${count} exported symbols match the public headers")
