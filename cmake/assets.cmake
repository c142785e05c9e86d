# The splash files are packed compressed into the executable as a GResource bundle;
# the GTK backend serves them decompressed from the embedded-asset scheme.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(_xml ${CMAKE_CURRENT_BINARY_DIR}/generated/qv-assets.gresource.xml)
set(_files "")
set(_deps "")
foreach(f ${QV_ASSET_FILES})
  string(APPEND _files "    <file compressed=\"true\">${f}</file>\n")
  list(APPEND _deps ${CMAKE_CURRENT_SOURCE_DIR}/assets/${f})
endforeach()
# The product icon for the window when the desktop's icon theme has none (a run from the build).
set(QV_WINDOW_ICON_SIZES 16 24 32 48 64 128 256)
set(_icons "")
foreach(size ${QV_WINDOW_ICON_SIZES})
  string(APPEND _icons "    <file>icons/png/${size}.png</file>\n")
  list(APPEND _deps ${CMAKE_CURRENT_SOURCE_DIR}/assets/icons/png/${size}.png)
endforeach()
file(WRITE ${_xml}.in "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/qv/assets\">\n${_files}  </gresource>\n  <gresource prefix=\"/qv\">\n${_icons}  </gresource>\n</gresources>\n")
configure_file(${_xml}.in ${_xml} COPYONLY)
set(QV_ASSET_RESOURCE_C ${CMAKE_CURRENT_BINARY_DIR}/generated/qv-assets.c)
add_custom_command(
  OUTPUT ${QV_ASSET_RESOURCE_C}
  COMMAND ${GLIB_COMPILE_RESOURCES} --target=${QV_ASSET_RESOURCE_C} --sourcedir=${CMAKE_CURRENT_SOURCE_DIR}/assets
          --generate-source --c-name qv_assets ${_xml}
  DEPENDS ${_xml} ${_deps}
  COMMENT "Packing splash assets")
