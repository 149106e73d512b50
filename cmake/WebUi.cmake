# --- Web UI -----------------------------------------------------------------------------
# The page's script and style sheet are bundled by esbuild (npm, webui/package-lock.json)
# into build/webui; together with the committed assets and Debian's Material Icons font
# they become byte arrays in a generated source of the library. `npm ci` runs once per
# lock file; builds after it need no network.
find_program(QV_NODE node)
find_program(QV_NPM npm)
if(NOT QV_NODE OR NOT QV_NPM)
  message(FATAL_ERROR "node and npm are needed to build the web UI (scripts/install-deps.sh installs them)")
endif()
set(QV_MATERIAL_ICONS_DIR /usr/share/fonts CACHE PATH
  "Root of Debian's fonts-material-design-icons-iconfont files")
set(QV_MATERIAL_ICONS ${QV_MATERIAL_ICONS_DIR}/%s/material-design-icons-iconfont/MaterialIcons-Regular)
string(REPLACE "%s" "eot" QV_ICONS_EOT ${QV_MATERIAL_ICONS})
string(REPLACE "%s" "truetype" QV_ICONS_TTF ${QV_MATERIAL_ICONS})
string(REPLACE "%s" "woff" QV_ICONS_WOFF ${QV_MATERIAL_ICONS})
if(NOT EXISTS ${QV_ICONS_TTF}.ttf)
  message(FATAL_ERROR "${QV_ICONS_TTF}.ttf not found: install the Debian package "
    "fonts-material-design-icons-iconfont (scripts/install-deps.sh does)")
endif()

set(QV_WEBUI_DIR ${CMAKE_SOURCE_DIR}/webui)
set(QV_WEBUI_OUT ${CMAKE_BINARY_DIR}/webui)
set(QV_WEBUI_MODULES ${QV_WEBUI_DIR}/node_modules/.package-lock.json)
add_custom_command(OUTPUT ${QV_WEBUI_MODULES}
  COMMAND ${QV_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${QV_WEBUI_MODULES}
  WORKING_DIRECTORY ${QV_WEBUI_DIR}
  DEPENDS ${QV_WEBUI_DIR}/package.json ${QV_WEBUI_DIR}/package-lock.json
  COMMENT "Installing the web UI's npm packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE QV_WEBUI_SOURCES CONFIGURE_DEPENDS ${QV_WEBUI_DIR}/src/*)
set(QV_WEBUI_BUILT ${QV_WEBUI_OUT}/css/app.css ${QV_WEBUI_OUT}/js/app.js ${QV_WEBUI_OUT}/index.html)
add_custom_command(OUTPUT ${QV_WEBUI_BUILT}
  COMMAND ${QV_NODE} ${QV_WEBUI_DIR}/build.mjs ${QV_WEBUI_OUT}
  DEPENDS ${QV_WEBUI_SOURCES} ${QV_WEBUI_DIR}/build.mjs ${QV_WEBUI_DIR}/index.html ${QV_WEBUI_MODULES}
  COMMENT "Bundling the web UI"
  VERBATIM)

# Request path and file, in the order of the file table (api/WebFiles.cpp).
set(QV_ASSETS ${QV_WEBUI_DIR}/assets)
set(QV_WEBUI_FILES
  /css/app.css=${QV_WEBUI_OUT}/css/app.css
  /fonts/MaterialIcons-Regular.eot=${QV_ICONS_EOT}.eot
  /fonts/MaterialIcons-Regular.ttf=${QV_ICONS_TTF}.ttf
  /fonts/MaterialIcons-Regular.woff=${QV_ICONS_WOFF}.woff
  /fonts/MaterialIcons-Regular.woff2=${QV_ICONS_WOFF}.woff2)
foreach(name Metropolis-Bold Metropolis-BoldItalic Metropolis-Regular Metropolis-RegularItalic)
  list(APPEND QV_WEBUI_FILES /fonts/${name}.otf=${QV_ASSETS}/fonts/${name}.otf)
endforeach()
foreach(name analysis_events analysis_statistics captured_packets devices_map devices_vendors
    scopes_overview scopes_segment traffic_history traffic_overview traffic_statistics)
  list(APPEND QV_WEBUI_FILES /img/card_thumb_${name}.png=${QV_ASSETS}/img/card_thumb_${name}.png)
endforeach()
foreach(name logo.png zelmar_logo.png oops_sad.png polygon.png vendors/zelmar.png
    vendors/oregano.png vendors/quorvane.png vendors/unknown.png)
  list(APPEND QV_WEBUI_FILES /img/${name}=${QV_ASSETS}/img/${name})
endforeach()
list(APPEND QV_WEBUI_FILES
  /js/app.js=${QV_WEBUI_OUT}/js/app.js
  /favicon.ico=${QV_ASSETS}/favicon.ico
  /index.html=${QV_WEBUI_OUT}/index.html)
set(QV_WEBUI_INPUTS)
foreach(pair ${QV_WEBUI_FILES})
  string(REGEX REPLACE "^[^=]*=" "" file ${pair})
  list(APPEND QV_WEBUI_INPUTS ${file})
endforeach()

add_executable(webfile_table tools/webfile_table.cpp)
set_target_properties(webfile_table PROPERTIES COMPILE_OPTIONS "${QV_WARNINGS}" LINK_OPTIONS "")
set(QV_WEBUI_TABLE ${CMAKE_BINARY_DIR}/generated/WebFileData.cpp)
add_custom_command(OUTPUT ${QV_WEBUI_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND webfile_table ${QV_WEBUI_TABLE} ${QV_WEBUI_FILES}
  DEPENDS webfile_table ${QV_WEBUI_INPUTS}
  COMMENT "Embedding the web UI files"
  VERBATIM)
set_source_files_properties(${QV_WEBUI_TABLE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_sources(quorvane PRIVATE ${QV_WEBUI_TABLE})
# --- end of web UI ----------------------------------------------------------------------
