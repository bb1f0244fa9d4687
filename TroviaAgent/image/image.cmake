# Images on libvips (camera raw files on LibRaw): header readers, the decode
# budget, opening and decoding, the bitmap pages and icons are drawn into,
# JPEG writing, and the facts and thumbnails of image files, with what EXIF
# says of a photograph.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET GLOBAL vips-cpp)
# Camera raw files, read in a fenced copy of the agent (img_raw).
pkg_check_modules(RAW REQUIRED IMPORTED_TARGET GLOBAL libraw_r)

target_sources(trovia_agent_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/img_hdr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_src.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_jpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_bitmap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_exif.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_raw.cpp
)
target_link_libraries(trovia_agent_core PUBLIC PkgConfig::VIPS PkgConfig::RAW)
