# Put on PYTHONPATH by tests/conftest.py: every Python process a test starts keeps to loopback.
import kavren_netguard  # noqa: F401  (installs the guard on import)
