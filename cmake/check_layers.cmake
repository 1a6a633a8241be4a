# Checks that every package includes only the packages below it.
#
# Outside the desktop the packages stand in one order, the order of
# README's layout table: a package may include itself and those before it
# in `packages`, so that the store never reaches into a network package,
# nor the engines into the command line; every package is below the
# desktop (internal/ui), which may include any of them.
#
# Inside the desktop a folder may include itself and the folders listed
# for it in `layers`, so that a view never reaches up into the feature that
# draws it or sideways into another feature. `assistant` is the layer the
# AI features (copilot, aiinline, aisettings, mcppage) share.
#
# Run with -DROOT=<source dir>; fails with the offending lines. Folders of
# the desktop not listed in `layers` are not checked among themselves.
set(packages core platform storage vault audit ssh sftp tunnel monitor sync ai/provider ai/safety importer backup
    mcp cli ui)

set(layers
  "theme:"
  "kit:theme"
  "widgets:theme"
  "workspace:kit theme widgets"
  "session:workspace kit theme widgets"
  "assistant:session workspace kit theme widgets"
  "stage:session workspace kit theme widgets"
  "chrome:session workspace kit theme widgets"
  "sync:workspace kit theme widgets"
  "hub/hosts:session workspace kit theme widgets"
  "hub/forwards:session workspace kit theme widgets"
  "hub/keys:workspace kit theme widgets"
  "chooser:workspace kit theme widgets"
  "dialogs:session workspace kit theme widgets"
  "settings:workspace kit theme widgets"
  "telemetry:workspace kit theme widgets"
  "files:session workspace kit theme widgets"
  "palette:session workspace kit theme widgets"
  "snippets:session workspace kit theme widgets"
  "importer:workspace kit theme widgets"
  "aisettings:assistant session workspace kit theme widgets"
  "mcppage:assistant session workspace kit theme widgets"
  "copilot:assistant session workspace kit theme widgets"
  "aiinline:assistant session workspace kit theme widgets"
  "root:aiinline mcppage aisettings copilot assistant telemetry files settings palette snippets importer chooser sync stage chrome hub/hosts hub/forwards hub/keys dialogs session workspace kit theme widgets"
  "scenes:aiinline mcppage aisettings copilot assistant telemetry files settings palette snippets importer chooser root sync stage chrome hub/hosts hub/forwards hub/keys dialogs session workspace kit theme widgets"
  "shell:aiinline mcppage aisettings copilot assistant telemetry files settings palette snippets importer chooser scenes root sync stage chrome hub/hosts hub/forwards hub/keys dialogs session workspace kit theme widgets")

function(folder_of rel out)
  set(result "")
  foreach(entry ${layers})
    string(REGEX REPLACE ":.*" "" name "${entry}")
    string(LENGTH "${name}" n)
    string(SUBSTRING "${rel}" 0 ${n} head)
    string(LENGTH "${rel}" rn)
    if(head STREQUAL name AND (rn EQUAL n OR rel MATCHES "^${name}/"))
      set(result "${name}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${ROOT}/internal/ui" "${ROOT}/internal/ui/*.h" "${ROOT}/internal/ui/*.cpp")
set(bad "")
foreach(f ${files})
  get_filename_component(dir "${f}" DIRECTORY)
  folder_of("${dir}" from)
  if(from STREQUAL "")
    continue()
  endif()
  set(allowed "${from}")
  foreach(entry ${layers})
    if(entry MATCHES "^${from}:")
      string(REGEX REPLACE "^[^:]*:" "" rest "${entry}")
      separate_arguments(rest)
      list(APPEND allowed ${rest})
    endif()
  endforeach()
  file(STRINGS "${ROOT}/internal/ui/${f}" incs REGEX "^#include \"internal/ui/")
  foreach(line ${incs})
    string(REGEX REPLACE "^#include \"internal/ui/(.*)/[^/]*\"$" "\\1" to "${line}")
    folder_of("${to}" target)
    if(target STREQUAL "")
      continue()
    endif()
    list(FIND allowed "${target}" i)
    if(i LESS 0)
      string(APPEND bad "\n  internal/ui/${f}: ${line} (${from} may not include ${target})")
    endif()
  endforeach()
endforeach()

# The package a path inside internal/ belongs to ("" for none).
function(package_of rel out)
  set(result "")
  foreach(name ${packages})
    if(rel STREQUAL name OR rel MATCHES "^${name}/")
      set(result "${name}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE all RELATIVE "${ROOT}/internal" "${ROOT}/internal/*.h" "${ROOT}/internal/*.cpp")
foreach(f ${all})
  package_of("${f}" from)
  if(from STREQUAL "" OR from STREQUAL "ui")
    continue()
  endif()
  list(FIND packages "${from}" fromAt)
  file(STRINGS "${ROOT}/internal/${f}" incs REGEX "^#include \"internal/")
  foreach(line ${incs})
    string(REGEX REPLACE "^#include \"internal/(.*)\"$" "\\1" path "${line}")
    package_of("${path}" target)
    list(FIND packages "${target}" targetAt)
    if(targetAt GREATER fromAt)
      string(APPEND bad "\n  internal/${f}: ${line} (${from} may not include ${target})")
    endif()
  endforeach()
endforeach()

if(bad)
  message(FATAL_ERROR "include layering broken:${bad}")
endif()
