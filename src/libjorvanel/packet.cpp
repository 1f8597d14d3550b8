// packet unit
