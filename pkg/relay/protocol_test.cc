int relay_placeholder_protocol_test();
