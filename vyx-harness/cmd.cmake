# The entry of vyxh and the subcommands beside it. The library lets tests link the entry into
# programs of their own (a build with a release version for the update tests).
vyx_library(vyx_cli SOURCES cli.cpp modes.cpp model_cmd.cpp config_cmd.cpp plugins_cmd.cpp server_cmd.cpp
  update_cmd.cpp wikinode_cmd.cpp DEPS vyx_base vyx_config vyx_plugin vyx_selfupdate vyx_tools vyx_app vyx_tui vyx_server
  vyx_wikinode vyx_weixin)
add_executable(vyxh main.cpp)
target_link_libraries(vyxh PRIVATE vyx_cli)
# The C++ runtime linked in: loading and relocating the shared one cost every start about 0.6 ms.
# Only C interfaces cross into the libraries vyxh opens later (libcurl, OpenSSL, ICU's C API), so
# the shared copy that ICU brings along never meets this one's objects or exceptions.
target_link_options(vyxh PRIVATE -static-libstdc++ -static-libgcc)
vyx_test(cli_test SOURCES cli_test.cpp DEPS vyx_cli)
