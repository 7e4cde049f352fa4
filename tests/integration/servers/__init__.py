"""Servers that pelmo's end-to-end tests talk to, all on 127.0.0.1 and free ports.

  http_server  scripted HTTP/1.1 (and HTTPS) server that records every request
  tls          test certificates made with openssl, and server TLS contexts
  proxy        scripted HTTP proxy (absolute-form requests and CONNECT tunnels)
  nginx        a real nginx serving a directory
  tinyproxy    a real tinyproxy
  ftp_server   pyftpdlib, and a scripted FTP server with listing formatters
  fixtures     the pytest fixtures over all of these
  common       lifetime limit, free ports, child processes that die with the test run

Each module's text documents its API with an example.
"""
