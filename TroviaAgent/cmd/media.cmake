# Media commands: image, PDF and icon facts and JPEG thumbnails, on libvips,
# poppler and GIO.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET GLOBAL vips-cpp)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET GLOBAL poppler-cpp)
find_package(ZLIB REQUIRED)

target_sources(trovia_agent_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/img_hdr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_src.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_jpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_bitmap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/img_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdf_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inf_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico_theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico_parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico_thumb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scale_cmd.cpp
)
# The leak checker's suppressions are looked up by symbol, which nothing in
# the library references: every program that links the agent compiles them.
target_sources(trovia_agent_core INTERFACE ${CMAKE_CURRENT_LIST_DIR}/media_lsan.cpp)
target_link_libraries(trovia_agent_core PUBLIC PkgConfig::VIPS PkgConfig::POPPLER_CPP ZLIB::ZLIB)
