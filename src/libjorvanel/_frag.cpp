// _frag unit
