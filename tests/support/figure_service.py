"""What the figure scripts share: free loopback ports, a built quorvane-service run with a
configuration of the script's own, its API, and the SMTP peer of the tests.

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../support"))
    from figure_service import Service, free_port, smtp_peer
"""
import base64, json, os, signal, socket, subprocess, tempfile, time, urllib.request

SUPPORT = os.path.dirname(os.path.abspath(__file__))


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def smtp_peer(mail, port, **env):
    """The tests' SMTP peer on port, delivering into mail; env sets its delays."""
    return subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "smtp-peer.py"), mail, str(port), "u", "p"],
                            env=dict(os.environ, **env), stdout=subprocess.DEVNULL, start_new_session=True)


def stop_peer(peer):
    os.killpg(peer.pid, signal.SIGKILL)
    peer.wait()


class Service:
    """binary run in a temporary directory (work) with config, HTTP on http_port."""

    def __init__(self, binary, config, http_port, user=b"quorvane:vemp"):
        self.work = tempfile.mkdtemp()
        self.http_port = http_port
        self.auth = "Basic " + base64.b64encode(user).decode()
        self.config = config(self.work) if callable(config) else config
        self.binary = os.path.abspath(binary)
        self.process = None

    def start(self):
        with open(os.path.join(self.work, "config.json"), "w") as f:
            json.dump(self.config, f)
        self.process = subprocess.Popen(
            [self.binary, "-c", os.path.join(self.work, "config.json"), "-s", os.path.join(self.work, "store.json")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.http_port, path)

    def get(self, path, timeout=5):
        request = urllib.request.Request(self.url(path), headers={"Authorization": self.auth})
        return urllib.request.urlopen(request, timeout=timeout).read()

    def wait_until_up(self, tries=100):
        for _ in range(tries):
            try:
                return self.get("/api/info")
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("the service did not answer")

    def post_test_event(self):
        request = urllib.request.Request(self.url("/api/commands/testEvent"), data=b"", method="POST",
                                         headers={"Authorization": self.auth})
        urllib.request.urlopen(request, timeout=10).read()

    def stop(self, gently=True):
        """SIGTERM (SIGKILL after 15 s), or SIGKILL at once; then the directory goes."""
        if self.process:
            if gently:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    pass
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        subprocess.run(["rm", "-rf", self.work])
