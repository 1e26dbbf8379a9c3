"""The runtime's modules under the package prefix "v2.local.".

`v2.local.<name>` is the module `<name>` itself, loaded by its plain name:
a compiled module set up a second time under another name would register
its C++ types twice and fail, so the prefixed name never loads a file of
its own. A name not found by its plain name is looked for in the package's
folders, which take in every v2/local folder on the module path.
"""

import importlib
import importlib.abc
import importlib.util
import pkgutil
import sys

__path__ = pkgutil.extend_path(__path__, __name__)


class _PlainName(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds `v2.local.<name>` as the module `<name>`."""

    prefix = __name__ + "."

    def find_spec(self, fullname, path=None, target=None):
        """An import record for a prefixed name whose plain module is found, else None."""
        if not fullname.startswith(self.prefix):
            return None
        plain = fullname[len(self.prefix) :]
        if plain not in sys.modules:
            try:
                if importlib.util.find_spec(plain) is None:
                    return None
            except ModuleNotFoundError:
                return None
        elif sys.modules[plain] is None:
            return None
        return importlib.util.spec_from_loader(fullname, self)

    def create_module(self, record):
        """The plain module, loaded now if it is not yet."""
        module = importlib.import_module(record.name[len(self.prefix) :])
        # Kept so that the module can be given its own import record back.
        record.loader_state = getattr(module, "__spec__", None)
        return module

    def exec_module(self, module):
        """Gives the plain module back its own import record; it runs nothing again."""
        alias = module.__spec__
        if alias is not None and alias.loader is self:
            module.__spec__ = alias.loader_state


sys.meta_path.insert(0, _PlainName())
