// Placeholder while the simulation is written.
int main() { return 0; }
