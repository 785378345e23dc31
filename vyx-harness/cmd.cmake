# The entry of vyxh and the subcommands beside it. The library lets tests link the entry into
# programs of their own (a build with a release version for the update tests). The working modes
# need the application package; until it is in the tree they say that they are not available.
if(TARGET vyx_app)
  set(vyx_modes_source modes.cpp)
  set(vyx_modes_deps vyx_app)
else()
  set(vyx_modes_source modes_stub.cpp)
  set(vyx_modes_deps)
endif()
vyx_library(vyx_cli SOURCES cli.cpp plugins_cmd.cpp update_cmd.cpp ${vyx_modes_source}
  DEPS vyx_base vyx_config vyx_plugin vyx_selfupdate ${vyx_modes_deps})
add_executable(vyxh main.cpp)
target_link_libraries(vyxh PRIVATE vyx_cli)
vyx_test(cli_test SOURCES cli_test.cpp DEPS vyx_cli)
