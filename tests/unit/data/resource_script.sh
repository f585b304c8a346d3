#!/bin/sh
exit 23
