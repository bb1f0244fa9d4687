# Thumbnails of other files and folders: cached and sandboxed content
# thumbnails, else the icon theme's icon.
find_package(ZLIB REQUIRED)

target_sources(trovia_agent_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ico_theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico_parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico_thumb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico_cmd.cpp
)
target_link_libraries(trovia_agent_core PUBLIC ZLIB::ZLIB)
