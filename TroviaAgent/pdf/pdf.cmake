# PDF documents on poppler: the facts of a page and of the document, and a
# page drawn into a JPEG thumbnail inside the fence.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET GLOBAL poppler-cpp)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET GLOBAL fontconfig)

target_sources(trovia_agent_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pdf_cmd.cpp)
target_link_libraries(trovia_agent_core PUBLIC PkgConfig::POPPLER_CPP PkgConfig::FONTCONFIG)
