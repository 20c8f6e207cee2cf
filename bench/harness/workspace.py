"""The binary under test, the folders a run keeps its files in, and the
environment our workers start with: what the run and the processes it starts
both need."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path


class Workspace:
    def __init__(self, binary: Path):
        self.binary = binary
        self.tmp = Path(tempfile.mkdtemp(prefix="pelko-bench-"))
        self.cache = self.tmp / "cache"

    def worker_env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if k.lower() not in
               ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env.update({
            "VIVEZIVIVAZI_CACHE_DIR": str(self.cache),
            "TMPDIR": str(self.tmp),
            "PELKO_PROXY_LOG_STYLE": "never",
            # Targets are IP literals; should a name ever be resolved, it stays on loopback.
            "PELKO_PROXY_DNS_SERVERS": "127.0.0.1:9",
            "PELKO_PROXY_DOH_SERVERS": "",
            "PELKO_PROXY_SYSTEM_RESOLVER": "off",
        })
        return env
