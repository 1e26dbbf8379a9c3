"""Root of the runtime's package names; its one member is `local`."""

import pkgutil

# Other v2 folders on the module path still add to the package.
__path__ = pkgutil.extend_path(__path__, __name__)
