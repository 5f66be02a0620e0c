"""The host names the stand-in plays and the address they are mapped to in a test run.

They follow the program's build-time defaults (cmake/config.cmake): the service's four
domains with their web hosts, and the release host of the update endpoint. One more site,
which belongs to none of the service's domains, plays a third party that the service's
pages embed and link to.
"""

# A documentation-range address on the private namespace's loopback: the web engine's
# resolver (AI_ADDRCONFIG) gives no IPv4 answer for names mapped to 127.0.0.1 there.
SERVICE_ADDRESS = "192.0.2.1"

SERVICE_DOMAINS = (
    "haldencloud.example",
    "halden.example",
    "haldencloud.example.cn",
    "halden.example.cn",
)
SERVICE_HOSTS = tuple(h for d in SERVICE_DOMAINS for h in ("www." + d, d))
GLOBAL_WEB_HOST = "www.haldencloud.example"
CHINA_WEB_HOST = "www.haldencloud.example.cn"
START_URL = "https://" + GLOBAL_WEB_HOST + "/"
# The web host of the service's maker domain: a tracked host that is not a regional one.
MAKER_WEB_HOST = "www.halden.example"

# A site of someone else: its cookies are never the service's.
UNRELATED_HOSTS = ("www.othersite.example",)
UNRELATED_HOST = UNRELATED_HOSTS[0]

RELEASE_HOSTS = ("releases.cinevo.example",)

ALL_HOSTS = SERVICE_HOSTS + UNRELATED_HOSTS + RELEASE_HOSTS


def hosts_file_text(address=SERVICE_ADDRESS, names=ALL_HOSTS):
    """An /etc/hosts that keeps localhost and sends every stand-in name to `address`."""
    return ("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
            + "".join(f"{address}\t{name}\n" for name in names))


def apex_domain(host):
    """The service domain that `host` belongs to, or None."""
    host = host.lower().rstrip(".")
    for domain in sorted(SERVICE_DOMAINS, key=len, reverse=True):
        if host == domain or host.endswith("." + domain):
            return domain
    return None


def is_china(host):
    return (apex_domain(host) or "").endswith(".cn")
