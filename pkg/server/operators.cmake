# Console operator accounts: Argon2id passwords, TOTP, sealed secrets and
# sessions. A library of its own so that only it links libargon2.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

add_library(korvel_operators operators.cc passwords.cc sealer.cc totp.cc)
target_link_libraries(korvel_operators PUBLIC korvel_server korvel_json korvel_base PRIVATE PkgConfig::ARGON2 OpenSSL::Crypto)

korvel_test(operators_test operators_test.cc LIBS korvel_operators korvel_exec)
# The tests cross-check hashes against the library's own text encoding.
target_link_libraries(operators_test PRIVATE PkgConfig::ARGON2 OpenSSL::Crypto)
