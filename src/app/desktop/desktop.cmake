# The desktop window (GTK 4 + WebKitGTK 6), included from src/CMakeLists.txt
# once the program target exists. Only the files under app/desktop/gtk/
# include GTK or WebKit; without the packages (or with -DQM_DESKTOP=OFF) the
# program builds without the window and says so when asked for it.
pkg_check_modules(QM_GTK QUIET IMPORTED_TARGET gtk4>=4.8 webkitgtk-6.0)
option(QM_DESKTOP "Build the desktop window (GTK 4 + WebKitGTK 6)" ${QM_GTK_FOUND})
if(NOT QM_DESKTOP)
  return()
endif()
if(NOT QM_GTK_FOUND)
  message(FATAL_ERROR "QM_DESKTOP needs gtk4 and webkitgtk-6.0: run scripts/install-deps.sh (or -DQM_DESKTOP=OFF)")
endif()
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# The application icon, compiled in as a GResource under the application's
# resource path, where GtkApplication adds it to the icon theme. It is the
# page's own 1024-pixel icon, so the window and the page show one picture.
set(qm_icon_dir ${CMAKE_CURRENT_SOURCE_DIR}/app/desktop)
set(qm_icon_png_dir ${CMAKE_CURRENT_SOURCE_DIR}/ui/static/images)
set(qm_icon_c ${CMAKE_BINARY_DIR}/generated/desktop_icons.c)
add_custom_command(
  OUTPUT ${qm_icon_c}
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${qm_icon_png_dir} --generate-source --c-name qm_icons --manual-register --target=${qm_icon_c}
          ${qm_icon_dir}/icons.gresource.xml
  DEPENDS ${qm_icon_dir}/icons.gresource.xml ${qm_icon_png_dir}/quillmarsh-app-icon.png
  COMMENT "Compiling the application icon"
  VERBATIM)
# The generated C is also valid C++; built as such it takes the C++
# compiler and flags that every other file gets (the sanitizer builds add
# clang-only options).
set_source_files_properties(${qm_icon_c} PROPERTIES LANGUAGE CXX)

# Named outside the qm_ units on purpose: the precompiled headers of the
# sanitizer builds are shared by the qm_ libraries, whose flags this library
# (GTK's include paths, generated code) does not share.
add_library(quillmarsh_desktop_icons STATIC ${qm_icon_c})
target_link_libraries(quillmarsh_desktop_icons PRIVATE PkgConfig::QM_GTK)
file(GLOB qm_desktop_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/desktop/gtk/*.cc)
add_library(quillmarsh_desktop STATIC ${qm_desktop_srcs})
target_compile_options(quillmarsh_desktop PRIVATE ${QM_WARNINGS})
# The shell is written against GTK 4.8 (Debian 12); newer releases deprecate
# some of its calls, which must not break the warning-free build there.
target_compile_definitions(quillmarsh_desktop PRIVATE GDK_VERSION_MIN_REQUIRED=GDK_VERSION_4_8)
target_link_libraries(quillmarsh_desktop PUBLIC qm_app PkgConfig::QM_GTK PRIVATE quillmarsh_desktop_icons)
target_link_libraries(quillmarsh PRIVATE quillmarsh_desktop)
target_compile_definitions(quillmarsh PRIVATE QM_HAVE_DESKTOP=1)

# The desktop tests' stand-in file manager (tests/e2e/test_desktop.py runs
# it from the build directory).
if(QM_BUILD_TESTS)
  add_executable(qm_fake_file_manager ${CMAKE_SOURCE_DIR}/tests/e2e/desktop/fake_file_manager.cc)
  target_compile_options(qm_fake_file_manager PRIVATE ${QM_WARNINGS})
  target_link_libraries(qm_fake_file_manager PRIVATE PkgConfig::QM_GTK)
  set_target_properties(qm_fake_file_manager PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
