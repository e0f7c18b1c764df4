// Placeholder until the peers land.
#include "tests/servers.h"
server_process::~server_process() {}
void server_process::stop() {}
bool start_responder(server_process*, const std::string&, const std::vector<std::string>&, double) { return false; }
bool chronyd_available() { return false; }
bool start_chronyd(server_process*, const std::string&) { return false; }
