"""Development control plane and release server (see README.md). With tests/peers on the import
path: `from control_plane.client import DevServer, DevControl`."""
