# Installs the build into a scratch prefix and checks that the program, its desktop entry and
# its icons land where a Linux desktop looks for them.
# cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -P install_layout.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
include(GNUInstallDirs)
set(expected
    "${CMAKE_INSTALL_BINDIR}/Sorvani"
    "${CMAKE_INSTALL_DATADIR}/applications/sorvani.desktop"
    "${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps/sorvani.png"
    "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps/sorvani.png")
foreach(path IN LISTS expected)
    if(NOT EXISTS "${PREFIX}/${path}")
        message(FATAL_ERROR "missing after install: ${path}")
    endif()
endforeach()
file(STRINGS "${PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/sorvani.desktop" entry)
foreach(line IN ITEMS "[Desktop Entry]" "Type=Application" "Exec=Sorvani %F" "Icon=sorvani")
    list(FIND entry "${line}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "sorvani.desktop lacks '${line}'")
    endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
