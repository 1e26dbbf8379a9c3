# Test stand-in of the outside larva tool: what the bridge relies on, nothing more.
