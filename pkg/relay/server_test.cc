int relay_placeholder_server_test();
