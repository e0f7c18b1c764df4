// chronark --status: what the running instance knows, for a person.
#pragma once

// Print the running instance's status. 0 when it is the running
// instance's own, fresh (at most two polling intervals old) and its last
// cycle had answers (a majority agreeing), else 1 with a line saying why.
// It takes no lock and changes nothing.
int run_status_command();
