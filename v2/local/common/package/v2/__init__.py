"""Root of the runtime's package names; its one member is `local`."""
