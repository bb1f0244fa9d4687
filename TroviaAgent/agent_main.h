// The agent's life: announces itself with "ready", then answers one JSON
// line on standard output for every request line on standard input, until
// the input ends or a signal asks it to stop.
#pragma once

// Runs the agent with the commands it knows (the agent's table, and the
// test table when one was set); leaves through exit.
[[noreturn]] void TRAgentMain(int argc, char **argv);
