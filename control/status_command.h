// chronark --status: what the running instance knows, for a person.
#pragma once

// Print the running instance's status. 0 when it is fresh (at most two
// polling intervals old), else 1 with a line saying why. It takes no lock
// and changes nothing.
int run_status_command();
