# The offline operator command joins the server's command library.
target_sources(korvel_server_cmd PRIVATE operator_cmd.cc)
target_link_libraries(korvel_server_cmd PUBLIC korvel_operators)
