int relay_placeholder_token_test();
